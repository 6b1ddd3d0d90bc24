// What the JACK output mode and live mode share: a client of a running server
// (a server is never started for it), the notice that the server went away, and
// the connection of output ports to the system's playback ports.
//
// Threads: open and connect on the main thread; jack_server_gone may be asked
// from any thread (the server's notice sets it on a thread of libjack's).
#pragma once

#ifdef SONIVERA_HAVE_JACK
#include <jack/jack.h>

// A client named `name`, or null after an error message ("no JACK server
// running" and the like).
jack_client_t* open_jack_client(const char* name);

// Whether the server shut down or dropped the client since it was opened.
bool jack_server_gone();

// Reports that the server went away and ends the program with status 1.
[[noreturn]] void exit_for_lost_server();

// Connects `count` output ports (one: mono, to both playback ports) to the
// first physical playback ports; a missing playback port is a warning.
void connect_to_playback(jack_client_t* client, jack_port_t* const* ports, int count);
#endif
