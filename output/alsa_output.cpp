#include "output/alsa_output.h"

#include <cstdio>
#include <string>

#include "engine/convert.h"

namespace {

std::string device_name = "default";

int32_t alsa_open();
void alsa_close();
void alsa_output(int32_t* samples, int32_t frames);
void alsa_flush();
void alsa_purge();

}  // namespace

OutputMode alsa_output_mode = {
    22050,
    FLAG_16BIT | FLAG_SIGNED,
    -1,
    {ALSA_DEFAULT_FRAGMENTS, 0, 0, 0, 0},
    "ALSA sound card",
    'd',
    nullptr,
    alsa_open,
    alsa_close,
    alsa_output,
    alsa_flush,
    alsa_purge,
};

void set_alsa_device_name(const char* name) { device_name = name != nullptr && name[0] != '\0' ? name : "default"; }

#ifdef SONIVERA_HAVE_ALSA
#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>

namespace {

snd_pcm_t* pcm = nullptr;
int32_t frame_bytes = 0;

// The device takes 16-bit signed or 8-bit unsigned data, never u-law or the
// other byte order.
int32_t device_encoding(int32_t encoding) {
    encoding &= ~(FLAG_ULAW | FLAG_SWAPPED);
    if (encoding & FLAG_16BIT) return encoding | FLAG_SIGNED;
    return encoding & ~FLAG_SIGNED;
}

// The device's name and the library's reason, so that a mistyped name is seen
// for what it is.
void report(const char* text, int error) {
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s (%s: %s)", text, device_name.c_str(), snd_strerror(error));
}

// The library's own diagnostics ("cannot find card '0'" and the like) become
// debug messages instead of raw lines on standard error.
void library_message(const char*, int, const char*, int, const char* format, ...) {
    char text[MESSAGE_MAX];
    va_list args;
    va_start(args, format);
    format_message(text, sizeof text, format, args);
    va_end(args);
    current_interface->message(MSG_INFO, LEVEL_DEBUG, "ALSA: %s", text);
}

void release_device() {
    if (pcm != nullptr) snd_pcm_close(pcm);
    pcm = nullptr;
}

// Sets the format, the exact rate and a buffer of `fragments` periods of 4096
// frames; the error of the first setting the device refuses, or 0.
int configure(int32_t rate, int32_t encoding, int32_t fragments) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int rc = snd_pcm_hw_params_any(pcm, hw);
    if (rc < 0) return rc;
    const unsigned channels = (encoding & FLAG_MONO) ? 1 : 2;
    const snd_pcm_format_t format = (encoding & FLAG_16BIT) ? SND_PCM_FORMAT_S16 : SND_PCM_FORMAT_U8;
    if ((rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return rc;
    if ((rc = snd_pcm_hw_params_set_format(pcm, hw, format)) < 0) return rc;
    if ((rc = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0) return rc;
    if ((rc = snd_pcm_hw_params_set_rate(pcm, hw, static_cast<unsigned>(rate), 0)) < 0) return rc;
    snd_pcm_uframes_t period = ALSA_FRAGMENT_FRAMES;
    int dir = 0;
    if ((rc = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir)) < 0) return rc;
    snd_pcm_uframes_t buffer = period * static_cast<snd_pcm_uframes_t>(fragments);
    if ((rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0) return rc;
    if ((rc = snd_pcm_hw_params(pcm, hw)) < 0) return rc;
    frame_bytes = static_cast<int32_t>(channels) * ((encoding & FLAG_16BIT) ? 2 : 1);
    return 0;
}

int32_t alsa_open() {
    release_device();
    snd_lib_error_set_handler(library_message);
    int rc = snd_pcm_open(&pcm, device_name.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (rc < 0) {
        pcm = nullptr;
        report("Can't open audio device", rc);
        return -1;
    }
    alsa_output_mode.encoding = device_encoding(alsa_output_mode.encoding);
    int32_t fragments = alsa_output_mode.extra[0];
    if (fragments < 2) fragments = 2;
    if (fragments > 32) fragments = 32;
    rc = configure(alsa_output_mode.rate, alsa_output_mode.encoding, fragments);
    if (rc < 0) {
        report("Format not supported!", rc);
        release_device();
        return -1;
    }
    return 0;
}

void alsa_close() {
    if (pcm == nullptr) return;
    snd_pcm_drain(pcm);
    release_device();
}

// Writes all frames, waiting while the device buffer is full; an underrun
// (the player was held, e.g. paused) or a suspend is recovered and the write
// goes on.
void write_frames(const uint8_t* data, snd_pcm_uframes_t frames) {
    while (frames > 0) {
        snd_pcm_sframes_t written = snd_pcm_writei(pcm, data, frames);
        if (written < 0) {
            if (written == -EINTR) continue;
            if (snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0) return;
            continue;
        }
        frames -= static_cast<snd_pcm_uframes_t>(written);
        data += written * frame_bytes;
    }
}

void alsa_output(int32_t* samples, int32_t frames) {
    if (pcm == nullptr) return;
    convert_frames(samples, frames, alsa_output_mode.encoding);
    write_frames(static_cast<const uint8_t*>(static_cast<const void*>(samples)),
                 static_cast<snd_pcm_uframes_t>(frames));
}

void alsa_flush() {
    if (pcm == nullptr) return;
    snd_pcm_drain(pcm);
    snd_pcm_prepare(pcm);
}

void alsa_purge() {
    if (pcm == nullptr) return;
    snd_pcm_drop(pcm);
    snd_pcm_prepare(pcm);
}

}  // namespace

#else

namespace {

int32_t alsa_open() {
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s",
                               "Sound card output is not available in this build (it was made without ALSA)");
    return -1;
}

void alsa_close() {}
void alsa_output(int32_t*, int32_t) {}
void alsa_flush() {}
void alsa_purge() {}

}  // namespace

#endif
