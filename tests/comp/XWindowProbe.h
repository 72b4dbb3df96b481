#ifndef TESTS_COMP_XWINDOWPROBE_H_
#define TESTS_COMP_XWINDOWPROBE_H_

#include <array>
#include <cstdint>
#include <string>

struct GLFWwindow;

namespace vyn::comp::test {

// Looks at a GLFW window from a separate connection to its X server, as
// another client (a window manager, a screen grabber) would: its title, the
// colour on screen, and the close request a window manager sends. The X11
// headers stay in the .cpp, away from their macros.
class XWindowProbe {
public:
    // Opens a connection to the display named by DISPLAY for the window.
    explicit XWindowProbe(GLFWwindow* window);
    ~XWindowProbe();
    XWindowProbe(const XWindowProbe&) = delete;
    XWindowProbe& operator=(const XWindowProbe&) = delete;

    bool connected() const { return display != nullptr; }
    std::string title();
    // Red, green and blue of the window's pixel at its centre as the X
    // server shows it.
    std::array<uint8_t, 3> centrePixel();
    // Sends the WM_DELETE_WINDOW client message of the window-manager
    // protocol; GLFW turns it into a close request. Any thread.
    void sendClose();

private:
    void* display = nullptr;
    unsigned long xWindow = 0;
};

}  // namespace vyn::comp::test

#endif  // TESTS_COMP_XWINDOWPROBE_H_
