// The pictures the build draws for the Windows program: the toolbar strip
// (seven 16 x 16 pictures, 16 colours, in button order) and the icon.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/recorder.h"
#include "win/picture_files.h"

namespace {

uint32_t u16(const std::vector<uint8_t>& b, size_t at) { return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8; }
uint32_t u32(const std::vector<uint8_t>& b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

constexpr int PICTURE = 16;
constexpr int PICTURES = 7;
enum Picture { PREVIOUS, BACK, PLAY, PAUSE, STOP, FORWARD, NEXT };

// The strip as palette indices, top row first, after checking its headers.
class Strip {
public:
    explicit Strip(const std::vector<uint8_t>& file) {
        EXPECT_EQ(file.at(0), 'B');
        EXPECT_EQ(file.at(1), 'M');
        EXPECT_EQ(u32(file, 2), file.size());
        const uint32_t offset = u32(file, 10);
        EXPECT_EQ(u32(file, 14), 40u);                                 // info header
        EXPECT_EQ(u32(file, 18), uint32_t(PICTURE * PICTURES));        // 112 wide
        EXPECT_EQ(u32(file, 22), uint32_t(PICTURE));                   // 16 high, bottom-up
        EXPECT_EQ(u16(file, 26), 1u);
        EXPECT_EQ(u16(file, 28), 4u);                                  // 16 colours
        EXPECT_EQ(u32(file, 30), 0u);                                  // uncompressed
        EXPECT_EQ(offset, 14u + 40u + 16u * 4u);
        const size_t stride = PICTURE * PICTURES / 2;
        EXPECT_EQ(file.size(), offset + stride * PICTURE);
        for (int y = 0; y < PICTURE; ++y)
            for (int x = 0; x < PICTURE * PICTURES; ++x) {
                const uint8_t byte = file.at(offset + size_t(PICTURE - 1 - y) * stride + size_t(x / 2));
                pixels[y][x] = x % 2 ? byte & 15 : byte >> 4;
            }
    }
    int at(Picture p, int x, int y) const { return pixels[y][p * PICTURE + x]; }
    // The picture's pixels that differ from its top-left (background) pixel.
    int drawn(Picture p) const {
        int count = 0;
        for (int y = 0; y < PICTURE; ++y)
            for (int x = 0; x < PICTURE; ++x) count += at(p, x, y) != at(p, 0, 0);
        return count;
    }
    bool mirrors(Picture a, Picture b) const {
        for (int y = 0; y < PICTURE; ++y)
            for (int x = 0; x < PICTURE; ++x)
                if (at(a, x, y) != at(b, PICTURE - 1 - x, y)) return false;
        return true;
    }
    // Drawn pixels in the left and right halves of a picture.
    std::pair<int, int> halves(Picture p) const {
        int left = 0, right = 0;
        for (int y = 0; y < PICTURE; ++y)
            for (int x = 0; x < PICTURE; ++x)
                if (at(p, x, y) != at(p, 0, 0)) (x < PICTURE / 2 ? left : right)++;
        return {left, right};
    }

private:
    int pixels[PICTURE][PICTURE * PICTURES];
};

TEST(ToolbarPictures, SevenPicturesInButtonOrder) {
    const Strip strip(read_file_bytes(SONIVERA_TOOLBAR_BITMAP_FILE));
    for (int p = 0; p < PICTURES; ++p) {
        SCOPED_TRACE(p);
        const Picture picture = Picture(p);
        // Drawn on the button face (light grey, mapped by the toolbar), with a
        // glyph of its own that keeps clear of the button's edge.
        EXPECT_EQ(strip.at(picture, 0, 0), 7);
        EXPECT_GT(strip.drawn(picture), 30);
        for (int i = 0; i < PICTURE; ++i) {
            EXPECT_EQ(strip.at(picture, i, 0), 7);
            EXPECT_EQ(strip.at(picture, 0, i), 7);
            EXPECT_EQ(strip.at(picture, i, PICTURE - 1), 7);
            EXPECT_EQ(strip.at(picture, PICTURE - 1, i), 7);
        }
    }
    // Going back mirrors going forward; pause and stop read the same both ways.
    EXPECT_TRUE(strip.mirrors(PREVIOUS, NEXT));
    EXPECT_TRUE(strip.mirrors(BACK, FORWARD));
    EXPECT_TRUE(strip.mirrors(PAUSE, PAUSE));
    EXPECT_TRUE(strip.mirrors(STOP, STOP));
    EXPECT_FALSE(strip.mirrors(PLAY, PLAY));
    EXPECT_FALSE(strip.mirrors(FORWARD, FORWARD));
    // Play points right: its weight lies on the left, at the triangle's flat side.
    const auto [play_left, play_right] = strip.halves(PLAY);
    EXPECT_GT(play_left, play_right);
    // Stop is a filled block, pause is two bars with a gap between them.
    EXPECT_NE(strip.at(STOP, 7, 8), strip.at(STOP, 0, 0));
    EXPECT_EQ(strip.at(PAUSE, 7, 8), strip.at(PAUSE, 0, 0));
    for (int a = 0; a < PICTURES; ++a)
        for (int b = a + 1; b < PICTURES; ++b) {
            bool differ = false;
            for (int y = 0; y < PICTURE && !differ; ++y)
                for (int x = 0; x < PICTURE && !differ; ++x) differ = strip.at(Picture(a), x, y) != strip.at(Picture(b), x, y);
            EXPECT_TRUE(differ) << a << " and " << b << " look alike";
        }
}

TEST(ToolbarPictures, IconHoldsLargeAndSmallImages) {
    const std::vector<uint8_t> file = read_file_bytes(SONIVERA_PROGRAM_ICON_FILE);
    EXPECT_EQ(u16(file, 0), 0u);
    EXPECT_EQ(u16(file, 2), 1u);  // an icon
    ASSERT_EQ(u16(file, 4), 2u);
    const int sizes[] = {32, 16};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(sizes[i]);
        const size_t entry = 6 + 16 * size_t(i);
        EXPECT_EQ(file.at(entry), sizes[i]);
        EXPECT_EQ(file.at(entry + 1), sizes[i]);
        EXPECT_EQ(file.at(entry + 2), 16);
        const uint32_t bytes = u32(file, entry + 8);
        const uint32_t offset = u32(file, entry + 12);
        ASSERT_LE(size_t(offset) + bytes, file.size());
        EXPECT_EQ(u32(file, offset), 40u);
        EXPECT_EQ(u32(file, offset + 4), uint32_t(sizes[i]));
        EXPECT_EQ(u32(file, offset + 8), uint32_t(2 * sizes[i]));  // colour and mask
        EXPECT_EQ(u16(file, offset + 14), 4u);
        const uint32_t colour_rows = uint32_t(sizes[i]) / 2 * uint32_t(sizes[i]);
        const uint32_t mask_rows = (uint32_t(sizes[i]) + 31) / 32 * 4 * uint32_t(sizes[i]);
        EXPECT_EQ(bytes, 40u + 64u + colour_rows + mask_rows);
        // The corners are transparent, the centre is not.
        const size_t mask = offset + 40 + 64 + colour_rows;
        const size_t stride = (size_t(sizes[i]) + 31) / 32 * 4;
        EXPECT_TRUE(file.at(mask) & 0x80);
        EXPECT_FALSE(file.at(mask + stride * size_t(sizes[i] / 2) + size_t(sizes[i] / 16)) & (0x80 >> (sizes[i] / 2 % 8)));
    }
}

}  // namespace
