/*
 * Queries and drives a window through Xlib on a display connection opened in the constructor and
 * closed in the destructor. The window's ID comes from GLFW, which must have created it already.
 * The methods hand the display to Xlib unchecked, so connected() has to be true before they are
 * called.
 */
#include "XWindowProbe.h"

#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// GLFW's native-access function, declared here: its own header for it pulls
// in the X extension headers of every GLFW feature.
extern "C" Window glfwGetX11Window(GLFWwindow* window);

namespace vyn::comp::test {

namespace {

Display* asDisplay(void* display) { return static_cast<Display*>(display); }

}  // namespace

XWindowProbe::XWindowProbe(GLFWwindow* window) : display(XOpenDisplay(nullptr)), xWindow(glfwGetX11Window(window)) {}

XWindowProbe::~XWindowProbe() {
    if (display) {
        XCloseDisplay(asDisplay(display));
    }
}

std::string XWindowProbe::title() {
    char* name = nullptr;
    std::string text;
    // Xlib allocates the name, so it is copied before XFree; a window without one gives an empty
    // string.
    if (XFetchName(asDisplay(display), xWindow, &name) && name) {
        text = name;
        XFree(name);
    }
    return text;
}

std::array<uint8_t, 3> XWindowProbe::centrePixel() {
    XWindowAttributes attributes = {};
    XGetWindowAttributes(asDisplay(display), xWindow, &attributes);
    // Fetches a single pixel: a 320x240 window is read at (160, 120).
    XImage* image = XGetImage(asDisplay(display), xWindow, attributes.width / 2, attributes.height / 2, 1, 1,
                              AllPlanes, ZPixmap);
    if (!image) {
        return {0, 0, 0};
    }
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // The server's 24-bit TrueColor visual: 0xRRGGBB.
    return {static_cast<uint8_t>((pixel >> 16) & 0xff), static_cast<uint8_t>((pixel >> 8) & 0xff),
            static_cast<uint8_t>(pixel & 0xff)};
}

void XWindowProbe::sendClose() {
    Display* x = asDisplay(display);
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = xWindow;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    // Format 32 data is passed to Xlib as longs, hence the cast.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers to the client that created the window.
    XSendEvent(x, xWindow, False, NoEventMask, &event);
    // XSendEvent only queues the request; without the flush it could sit in the buffer.
    XFlush(x);
}

}  // namespace vyn::comp::test
