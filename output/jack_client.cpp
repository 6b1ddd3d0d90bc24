/*
 * Opens a client on a running JACK server, wires its ports to the sound card and tracks whether
 * the server is still there. The shutdown callback only sets a flag, which callers poll through
 * jack_server_gone before they end the program with exit_for_lost_server.
 */
#include "output/jack_client.h"

#ifdef SONIVERA_HAVE_JACK
#include <atomic>
#include <cstdlib>

#include "engine/settings.h"

namespace {

// One flag for the whole process: opening another client clears it for all.
std::atomic<bool> server_gone{false};

void on_shutdown(jack_status_t, const char*, void*) { server_gone.store(true, std::memory_order_release); }

// libjack prints its own lines for a missing server; the program says it once.
void quiet(const char*) {}

}  // namespace

jack_client_t* open_jack_client(const char* name) {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
    if (!client) {
        const char* why = (status & JackServerFailed) ? "no JACK server is running"
                          : (status & JackNameNotUnique) ? "the client name is taken"
                                                          : "the JACK server refused the client";
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "JACK: %s (client \"%s\")", why, name);
        return nullptr;
    }
    // Cleared before the callback is registered; the other way round, a shutdown arriving in
    // between would be erased.
    server_gone.store(false, std::memory_order_relaxed);
    jack_on_info_shutdown(client, on_shutdown, nullptr);
    return client;
}

bool jack_server_gone() { return server_gone.load(std::memory_order_acquire); }

void exit_for_lost_server() {
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "JACK: the server went away");
    // The client's threads are gone with the server: nothing is left to close.
    std::exit(1);
}

void connect_to_playback(jack_client_t* client, jack_port_t* const* ports, int count) {
    const char** playback = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    int connected = 0;
    for (int i = 0; playback && playback[i] && i < 2; ++i) {
        // One port feeds both playback ports (0, 0); two ports go to them in order (0, 1). count
        // must not be 0, as i % count would divide by zero.
        jack_port_t* port = ports[count == 1 ? 0 : i % count];
        if (jack_connect(client, jack_port_name(port), playback[i]) == 0) ++connected;
    }
    if (playback) jack_free(playback);
    // A single successful connection is enough to suppress the warning.
    if (connected == 0)
        current_interface->message(MSG_WARNING, LEVEL_NORMAL,
                                   "JACK: no playback port to connect to; connect the ports yourself");
}
#endif
