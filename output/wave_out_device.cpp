// The wave-out service of Windows as the device of the sound-card mode.
// Elsewhere there is no such device: the mode reports that no audio device is
// present unless a test puts one in.
#include "output/wave_out.h"

#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>

namespace {

class WaveOutDevice final : public WaveDevice {
public:
    int32_t device_count() override { return static_cast<int32_t>(waveOutGetNumDevs()); }

    bool format_supported(const WaveFormat& format) override {
        WAVEFORMATEX f = pcm_format(format);
        return waveOutOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY) == MMSYSERR_NOERROR;
    }

    bool open(const WaveFormat& format) override {
        WAVEFORMATEX f = pcm_format(format);
        return waveOutOpen(&handle, 0, &f, reinterpret_cast<DWORD_PTR>(&completion), 0, CALLBACK_FUNCTION) ==
               MMSYSERR_NOERROR;
    }

    void close() override {
        waveOutClose(handle);
        handle = nullptr;
    }

    void* allocate_block(uint32_t bytes) override {
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_SHARE, bytes);
        if (block == nullptr) return nullptr;
        void* memory = GlobalLock(block);
        if (memory == nullptr) GlobalFree(block);
        return memory;
    }

    void free_block(void* memory) override {
        HGLOBAL block = GlobalHandle(memory);
        GlobalUnlock(block);
        GlobalFree(block);
    }

    uint32_t header_bytes() const override { return sizeof(WAVEHDR); }

    void prepare(Fragment& fragment) override {
        WAVEHDR* h = header_of(fragment);
        h->lpData = reinterpret_cast<LPSTR>(fragment.data);
        h->dwBufferLength = fragment.length;
        h->dwFlags = 0;
        h->dwUser = reinterpret_cast<DWORD_PTR>(&fragment);
        waveOutPrepareHeader(handle, h, sizeof(WAVEHDR));
    }

    void unprepare(Fragment& fragment) override { waveOutUnprepareHeader(handle, header_of(fragment), sizeof(WAVEHDR)); }
    void write(Fragment& fragment) override { waveOutWrite(handle, header_of(fragment), sizeof(WAVEHDR)); }
    void reset() override { waveOutReset(handle); }
    void sleep_ms(int32_t ms) override { Sleep(static_cast<DWORD>(ms)); }

private:
    static WAVEHDR* header_of(Fragment& fragment) { return static_cast<WAVEHDR*>(fragment.header); }

    static WAVEFORMATEX pcm_format(const WaveFormat& format) {
        WAVEFORMATEX f{};
        f.wFormatTag = WAVE_FORMAT_PCM;
        f.nChannels = static_cast<WORD>(format.channels);
        f.nSamplesPerSec = static_cast<DWORD>(format.rate);
        f.wBitsPerSample = static_cast<WORD>(format.bits);
        f.nBlockAlign = static_cast<WORD>(format.block_align);
        f.nAvgBytesPerSec = static_cast<DWORD>(format.bytes_per_second);
        return f;
    }

    // The service forbids calls back into it from here: the fragment only goes
    // back onto the free stack, and the play thread unprepares it before reuse.
    static void CALLBACK completion(HWAVEOUT, UINT message, DWORD_PTR, DWORD_PTR header, DWORD_PTR) {
        if (message != WOM_DONE) return;
        wave_done(reinterpret_cast<Fragment*>(reinterpret_cast<WAVEHDR*>(header)->dwUser));
    }

    HWAVEOUT handle = nullptr;
};

WaveOutDevice system_device;

}  // namespace

WaveDevice* wave_device = &system_device;
#else
WaveDevice* wave_device = nullptr;
#endif
