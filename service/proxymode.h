#pragma once

// How the user's traffic reaches the local proxy.
namespace ProxyMode {
enum Mode {
    Smart = 0,         // the system proxy's PAC script sends listed domains through it
    BrowserGlobal = 1, // the PAC script sends every host through it
    Global = 2,        // no system proxy: the packet bridge carries all traffic
};
} // namespace ProxyMode
