/* Preloaded into sanitizer test runs: dlclose keeps every library loaded.
 * The Vulkan loader unloads the driver and the validation layer when an
 * instance is destroyed; their leaks and races are then reported with an
 * "<unknown module>" frame that no suppression can name. Keeping them mapped
 * lets the suppression files name those libraries, and only those. */
int dlclose(void* handle) {
    (void)handle;
    return 0;
}
