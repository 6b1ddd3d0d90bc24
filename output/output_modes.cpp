#include "engine/settings.h"
#include "output/file_output.h"
#ifdef _WIN32
#include "output/wave_out.h"
#else
#include "output/alsa_output.h"
#endif
#ifdef SONIVERA_HAVE_JACK
#include "output/jack_output.h"
#endif

// A sound-device mode, where the platform has one, goes ahead of the file modes.
OutputMode* output_modes[] = {
#ifdef _WIN32
    &wave_out_mode,
#else
    &alsa_output_mode,
#endif
#ifdef SONIVERA_HAVE_JACK
    &jack_output_mode,
#endif
    &wav_output_mode, &raw_output_mode, nullptr};
OutputMode* current_output = &wav_output_mode;
