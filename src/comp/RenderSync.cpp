/*
 * Fills parallel vectors of Vulkan semaphores and fences, so that one slot index picks the
 * matching objects out of all of them. create first sets the entries to null and then makes the
 * real handles slot by slot, which lets destroy clean up after a complete or a partial creation
 * alike. Within a frame, waitForFrame comes before resetFrame, because a fence that is reset with
 * no submission to signal it again would block the next wait forever.
 */
#include "comp/RenderSync.h"

#include "vk/Device.h"
#include "vk/Result.h"

#include <spdlog/spdlog.h>

namespace vyn::comp {

namespace {

// Writes null back on failure, so the caller's vector never keeps an undefined handle that
// destroySemaphores would pass to Vulkan.
bool makeSemaphore(VkDevice device, VkSemaphore& semaphore, const char* failureLine) {
    VkSemaphoreCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkResult result = vkCreateSemaphore(device, &info, nullptr, &semaphore);
    if (result != VK_SUCCESS) {
        semaphore = VK_NULL_HANDLE;
        spdlog::error("{} ({})", failureLine, vk::resultName(result));
        return false;
    }
    return true;
}

// Clearing the vector afterwards is what makes a repeated call find nothing to destroy.
void destroySemaphores(VkDevice device, std::vector<VkSemaphore>& semaphores) {
    for (VkSemaphore semaphore : semaphores) {
        if (semaphore != VK_NULL_HANDLE) {
            vkDestroySemaphore(device, semaphore, nullptr);
        }
    }
    semaphores.clear();
}

}  // namespace

RenderSync::RenderSync(std::shared_ptr<vk::Device> device) : device(std::move(device)) {}

RenderSync::~RenderSync() { destroy(); }

// Assumes the vectors hold no live handles, since assign overwrites them. If, say, the fence of
// slot 1 out of 3 fails, slot 0 is complete, slot 1 has its semaphores and a null fence, and slot
// 2 is all null, yet numberOfFrames already reports 3.
bool RenderSync::create(size_t frames, bool withImageAvailable) {
    VkDevice vkDevice = device->device();
    if (withImageAvailable) {
        imageAvailableSemaphores.assign(frames, VK_NULL_HANDLE);
    }
    computeFinishedSemaphores.assign(frames, VK_NULL_HANDLE);
    renderFinishedSemaphores.assign(frames, VK_NULL_HANDLE);
    fences.assign(frames, VK_NULL_HANDLE);
    for (size_t i = 0; i < frames; ++i) {
        if (withImageAvailable &&
            !makeSemaphore(vkDevice, imageAvailableSemaphores[i], "RenderSync failed to create image available semaphore.")) {
            return false;
        }
        if (!makeSemaphore(vkDevice, computeFinishedSemaphores[i],
                           "RenderySync failed to create compute finished semaphore.")) {
            return false;
        }
        if (!makeSemaphore(vkDevice, renderFinishedSemaphores[i],
                           "RenderSync failed to create render finished semaphore.")) {
            return false;
        }
        VkFenceCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        VkResult result = vkCreateFence(vkDevice, &info, nullptr, &fences[i]);
        if (result != VK_SUCCESS) {
            fences[i] = VK_NULL_HANDLE;
            spdlog::error("RenderSync failed to create render fence. ({})", vk::resultName(result));
            return false;
        }
    }
    return true;
}

// The GPU must have finished with these objects before they are destroyed. Without image-available
// semaphores that vector is empty and its pass does nothing.
void RenderSync::destroy() {
    VkDevice vkDevice = device->device();
    destroySemaphores(vkDevice, imageAvailableSemaphores);
    destroySemaphores(vkDevice, computeFinishedSemaphores);
    destroySemaphores(vkDevice, renderFinishedSemaphores);
    for (VkFence fence : fences) {
        if (fence != VK_NULL_HANDLE) {
            vkDestroyFence(vkDevice, fence, nullptr);
        }
    }
    fences.clear();
}

void RenderSync::waitForFrame(size_t index) {
    vkWaitForFences(device->device(), 1, &fences[index], VK_TRUE, UINT64_MAX);
}

// The index names a slot, while the returned value names a swapchain image, and the two may
// differ. Needs create to have run with withImageAvailable, otherwise the vector has no element to
// index. No fence is passed, so the image may not be ready on return: the work that draws to it
// has to wait on the semaphore.
uint32_t RenderSync::acquireNextImage(size_t index, VkSwapchainKHR swapchain) {
    uint32_t imageIndex = 0;
    vkAcquireNextImageKHR(device->device(), swapchain, UINT64_MAX, imageAvailableSemaphores[index], VK_NULL_HANDLE,
                          &imageIndex);
    return imageIndex;
}

void RenderSync::resetFrame(size_t index) { vkResetFences(device->device(), 1, &fences[index]); }

}  // namespace vyn::comp
