// Draws the pictures of the Windows program: the toolbar strip (seven 16 x 16
// pictures side by side, 16 colours: previous, back, play, pause, stop, forward,
// next) as a BMP file, and the program's icon (32 x 32 and 16 x 16, 16 colours)
// as an ICO file.
//
//   make_toolbar_pictures TOOLBAR.bmp ICON.ico
//
// The file stands alone (standard library only), so that a cross build can
// compile and run it with the build machine's own compiler.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The 16 colours of the classic palette; the toolbar maps light grey to the
// button face, so pictures are drawn on it.
constexpr uint8_t PALETTE[16][3] = {
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0}, {0, 0, 128},     {128, 0, 128},
    {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
};
constexpr uint8_t BLACK = 0;
constexpr uint8_t DARK_GREEN = 2;
constexpr uint8_t NAVY = 4;
constexpr uint8_t LIGHT_GREY = 7;
constexpr uint8_t DARK_GREY = 8;
constexpr uint8_t YELLOW = 11;
constexpr uint8_t WHITE = 15;

constexpr int PICTURE_SIZE = 16;
constexpr int PICTURES = 7;

// Pixels as palette indices, top row first.
struct Canvas {
    int width;
    int height;
    std::vector<uint8_t> pixels;

    Canvas(int w, int h, uint8_t background) : width(w), height(h), pixels(size_t(w) * size_t(h), background) {}
    void set(int x, int y, uint8_t colour) {
        if (x >= 0 && x < width && y >= 0 && y < height) pixels[size_t(y) * size_t(width) + size_t(x)] = colour;
    }
    uint8_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

void fill_rectangle(Canvas& canvas, int x, int y, int w, int h, uint8_t colour) {
    for (int row = y; row < y + h; ++row)
        for (int column = x; column < x + w; ++column) canvas.set(column, row, colour);
}

// A triangle over columns x .. x + w - 1 and rows top .. top + h - 1, its point
// on the right (or on the left), its flat side vertical.
void fill_triangle(Canvas& canvas, int x, int top, int w, int h, bool points_right, uint8_t colour) {
    const double middle = top + h / 2.0;
    for (int column = 0; column < w; ++column) {
        const int from_flat = points_right ? column : w - 1 - column;
        const double half = (h / 2.0) * (1.0 - (from_flat + 0.5) / w) + 0.5;
        for (int row = top; row < top + h; ++row)
            if (std::fabs(row + 0.5 - middle) <= half) canvas.set(x + column, row, colour);
    }
}

// Picture i of the strip starts at column 16 * i. Transport glyphs occupy rows
// 3..12; the strip is symmetric where the controls are (back mirrors forward,
// previous mirrors next).
void draw_transport(Canvas& strip) {
    const int top = 3;
    const int h = 10;
    int x = 0;
    // previous: a bar and a left-pointing triangle
    fill_rectangle(strip, x + 3, top, 2, h, BLACK);
    fill_triangle(strip, x + 5, top, 8, h, false, BLACK);
    // back: two left-pointing triangles
    x += PICTURE_SIZE;
    fill_triangle(strip, x + 1, top, 7, h, false, BLACK);
    fill_triangle(strip, x + 8, top, 7, h, false, BLACK);
    // play: one right-pointing triangle, green
    x += PICTURE_SIZE;
    fill_triangle(strip, x + 4, top - 1, 9, h + 2, true, DARK_GREEN);
    // pause: two bars
    x += PICTURE_SIZE;
    fill_rectangle(strip, x + 4, top, 3, h, BLACK);
    fill_rectangle(strip, x + 9, top, 3, h, BLACK);
    // stop: a square
    x += PICTURE_SIZE;
    fill_rectangle(strip, x + 3, top, 10, h, BLACK);
    // forward: two right-pointing triangles
    x += PICTURE_SIZE;
    fill_triangle(strip, x + 1, top, 7, h, true, BLACK);
    fill_triangle(strip, x + 8, top, 7, h, true, BLACK);
    // next: a right-pointing triangle and a bar
    x += PICTURE_SIZE;
    fill_triangle(strip, x + 3, top, 8, h, true, BLACK);
    fill_rectangle(strip, x + 11, top, 2, h, BLACK);
}

// The icon: a navy disc with a yellow play triangle; outside the disc is
// transparent (mask bit 1).
struct IconImage {
    Canvas colour;
    std::vector<bool> transparent;
};

IconImage draw_icon(int size) {
    IconImage icon{Canvas(size, size, BLACK), std::vector<bool>(size_t(size) * size_t(size), true)};
    const double centre = size / 2.0;
    const double radius = size / 2.0 - 0.5;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double dx = x + 0.5 - centre;
            const double dy = y + 0.5 - centre;
            const double distance = std::sqrt(dx * dx + dy * dy);
            if (distance > radius) continue;
            icon.transparent[size_t(y) * size_t(size) + size_t(x)] = false;
            icon.colour.set(x, y, distance > radius - size / 16.0 ? DARK_GREY : NAVY);
        }
    const int h = size / 2;
    fill_triangle(icon.colour, size * 3 / 8 + 1, size / 4, size / 2 - 1, h, true, YELLOW);
    // a white glint marks the upper left of the disc
    icon.colour.set(size / 4, size / 4, WHITE);
    return icon;
}

void put_u16(std::string& out, uint32_t value) {
    out += char(value & 0xFF);
    out += char((value >> 8) & 0xFF);
}

void put_u32(std::string& out, uint32_t value) {
    put_u16(out, value & 0xFFFF);
    put_u16(out, value >> 16);
}

void put_palette(std::string& out) {
    for (const auto& colour : PALETTE) {
        out += char(colour[2]);
        out += char(colour[1]);
        out += char(colour[0]);
        out += char(0);
    }
}

constexpr uint32_t INFO_HEADER_SIZE = 40;
constexpr uint32_t PALETTE_BYTES = 16 * 4;

// Bytes of one row of a bitmap of `width` pixels at `bits` per pixel, padded to
// whole 32-bit words as the format wants.
uint32_t row_bytes(int width, int bits) { return uint32_t((width * bits + 31) / 32 * 4); }

void put_info_header(std::string& out, int width, int height_field, uint32_t image_bytes) {
    put_u32(out, INFO_HEADER_SIZE);
    put_u32(out, uint32_t(width));
    put_u32(out, uint32_t(height_field));
    put_u16(out, 1);  // planes
    put_u16(out, 4);  // bits per pixel
    put_u32(out, 0);  // no compression
    put_u32(out, image_bytes);
    put_u32(out, 2835);  // 72 dpi
    put_u32(out, 2835);
    put_u32(out, 16);  // colours used
    put_u32(out, 0);
}

// Rows bottom-up, two pixels per byte, the left one in the high half.
void put_pixels(std::string& out, const Canvas& canvas) {
    const uint32_t stride = row_bytes(canvas.width, 4);
    for (int y = canvas.height - 1; y >= 0; --y) {
        std::string row(stride, '\0');
        for (int x = 0; x < canvas.width; ++x)
            row[size_t(x / 2)] = char(uint8_t(row[size_t(x / 2)]) | (canvas.at(x, y) << (x % 2 ? 0 : 4)));
        out += row;
    }
}

void put_mask(std::string& out, const IconImage& icon) {
    const int size = icon.colour.width;
    const uint32_t stride = row_bytes(size, 1);
    for (int y = size - 1; y >= 0; --y) {
        std::string row(stride, '\0');
        for (int x = 0; x < size; ++x)
            if (icon.transparent[size_t(y) * size_t(size) + size_t(x)])
                row[size_t(x / 8)] = char(uint8_t(row[size_t(x / 8)]) | (0x80 >> (x % 8)));
        out += row;
    }
}

std::string bitmap_file(const Canvas& canvas) {
    const uint32_t image_bytes = row_bytes(canvas.width, 4) * uint32_t(canvas.height);
    const uint32_t offset = 14 + INFO_HEADER_SIZE + PALETTE_BYTES;
    std::string out = "BM";
    put_u32(out, offset + image_bytes);
    put_u32(out, 0);
    put_u32(out, offset);
    put_info_header(out, canvas.width, canvas.height, image_bytes);
    put_palette(out);
    put_pixels(out, canvas);
    return out;
}

// An icon image: header (height doubled for colour and mask), palette, colour
// rows, mask rows.
std::string icon_image(const IconImage& icon) {
    const int size = icon.colour.width;
    const uint32_t image_bytes = (row_bytes(size, 4) + row_bytes(size, 1)) * uint32_t(size);
    std::string out;
    put_info_header(out, size, size * 2, image_bytes);
    put_palette(out);
    put_pixels(out, icon.colour);
    put_mask(out, icon);
    return out;
}

std::string icon_file(const std::vector<IconImage>& icons) {
    std::vector<std::string> images;
    for (const IconImage& icon : icons) images.push_back(icon_image(icon));
    std::string out;
    put_u16(out, 0);
    put_u16(out, 1);  // icon
    put_u16(out, uint16_t(icons.size()));
    uint32_t offset = 6 + 16 * uint32_t(icons.size());
    for (size_t i = 0; i < icons.size(); ++i) {
        const int size = icons[i].colour.width;
        out += char(size);
        out += char(size);
        out += char(16);  // colours
        out += char(0);
        put_u16(out, 1);  // planes
        put_u16(out, 4);  // bits per pixel
        put_u32(out, uint32_t(images[i].size()));
        put_u32(out, offset);
        offset += uint32_t(images[i].size());
    }
    for (const std::string& image : images) out += image;
    return out;
}

bool write_file(const char* path, const std::string& bytes) {
    FILE* file = std::fopen(path, "wb");
    if (!file) {
        std::perror(path);
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) std::fprintf(stderr, "%s: write failed\n", path);
    return written && closed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TOOLBAR.bmp ICON.ico\n", argv[0]);
        return 2;
    }
    Canvas strip(PICTURE_SIZE * PICTURES, PICTURE_SIZE, LIGHT_GREY);
    draw_transport(strip);
    const bool ok = write_file(argv[1], bitmap_file(strip)) && write_file(argv[2], icon_file({draw_icon(32), draw_icon(16)}));
    return ok ? 0 : 1;
}
