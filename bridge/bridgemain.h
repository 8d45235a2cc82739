#pragma once

// tunweave's entry: reads the four arguments, opens the TUN device, runs the
// embedded stack and relays every TCP flow and UDP source through SOCKS5
// until a stop signal. Returns the process exit status, 1 in every case.
int bridgeMain(int argc, const char *const *argv);
