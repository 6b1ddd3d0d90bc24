/*
 * Turns a run of 16-bit points into the bytes of a complete one-channel Ogg Vorbis stream held in
 * memory. The encode function sets up an Encoder, writes the three header packets, feeds the
 * points in blocks and lets drain carry finished blocks through packets to pages, which
 * append_page adds to the output. The library calls depend on that order: settings first, then
 * analysis state, headers, samples and the end mark. Encoder's destructor frees the library state
 * on each way out.
 */
#include "tools/vorbis_encoder.h"

#include <vorbis/vorbisenc.h>

#include <algorithm>

namespace {

constexpr int STREAM_SERIAL = 0x536f6e69;
// The most points handed over at once: 2500 points go in as 1024, 1024 and 452.
constexpr int ANALYSIS_BLOCK = 1024;

// Copies header and body at once, because a page only points into memory that the stream reuses.
void append_page(const ogg_page& page, std::vector<uint8_t>* out) {
    out->insert(out->end(), page.header, page.header + page.header_len);
    out->insert(out->end(), page.body, page.body + page.body_len);
}

// Everything the encoder holds, released in the reverse order of its making.
struct Encoder {
    vorbis_info info;
    vorbis_comment comment;
    vorbis_dsp_state dsp;
    vorbis_block block;
    ogg_stream_state stream;
    // True once dsp and block are set up; when the settings are refused it stays false, and the
    // destructor leaves both alone.
    bool analysing = false;

    Encoder() {
        vorbis_info_init(&info);
        vorbis_comment_init(&comment);
        ogg_stream_init(&stream, STREAM_SERIAL);
    }
    ~Encoder() {
        ogg_stream_clear(&stream);
        if (analysing) {
            vorbis_block_clear(&block);
            vorbis_dsp_clear(&dsp);
        }
        vorbis_comment_clear(&comment);
        vorbis_info_clear(&info);
    }
    // The library structures own heap memory and point to each other, so a copy would release the
    // same memory twice.
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Hands the analysed blocks to the stream and takes out the pages it has.
    void drain(std::vector<uint8_t>* out) {
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
                ogg_stream_packetin(&stream, &packet);
                // Only full pages come out here; a partly filled one waits in the stream for the
                // flush at the end.
                ogg_page page;
                while (ogg_stream_pageout(&stream, &page)) append_page(page, out);
            }
        }
    }
};

}  // namespace

std::vector<uint8_t> encode_vorbis_stream(const std::vector<int16_t>& points, uint32_t sample_rate, float quality) {
    std::vector<uint8_t> out;
    Encoder e;
    if (vorbis_encode_init_vbr(&e.info, 1, static_cast<long>(sample_rate), quality) != 0) return out;
    vorbis_analysis_init(&e.dsp, &e.info);
    vorbis_block_init(&e.dsp, &e.block);
    e.analysing = true;

    ogg_packet identification;
    ogg_packet comments;
    ogg_packet codebooks;
    vorbis_analysis_headerout(&e.dsp, &e.comment, &identification, &comments, &codebooks);
    ogg_stream_packetin(&e.stream, &identification);
    ogg_stream_packetin(&e.stream, &comments);
    ogg_stream_packetin(&e.stream, &codebooks);
    ogg_page page;
    // The audio starts on a page of its own, as the format asks.
    while (ogg_stream_flush(&e.stream, &page)) append_page(page, &out);

    for (size_t done = 0; done < points.size();) {
        size_t count = std::min<size_t>(ANALYSIS_BLOCK, points.size() - done);
        // The buffer is asked for anew in each round, as the library may move it; the division
        // maps -32768 to -1.0 and 16384 to 0.5.
        float** buffer = vorbis_analysis_buffer(&e.dsp, static_cast<int>(count));
        for (size_t i = 0; i < count; ++i) buffer[0][i] = static_cast<float>(points[done + i]) / 32768.0f;
        vorbis_analysis_wrote(&e.dsp, static_cast<int>(count));
        e.drain(&out);
        done += count;
    }
    // A count of 0 tells the library that the input has ended, so the last drain gets the
    // remaining blocks and the final packet carries the end-of-stream mark.
    vorbis_analysis_wrote(&e.dsp, 0);
    e.drain(&out);
    while (ogg_stream_flush(&e.stream, &page)) append_page(page, &out);
    return out;
}
