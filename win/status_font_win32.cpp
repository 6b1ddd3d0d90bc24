/*
 * Supplies the status line's font and measures text in pixels, either by the advance width GDI
 * reports or by the last column actually drawn. The measuring functions that take a context use
 * the font selected there; status_text_width sets up its own context.
 */
#include "win/status_font_win32.h"

namespace {

constexpr int STATUS_FONT_POINTS = 8;

}  // namespace

// Each size is created once, for the resolution of the first context that asks, and then shared,
// so callers must not delete the handle. Sizes outside 1 to 8 become 8.
HFONT status_font(HDC context, int points) {
    static HFONT fonts[STATUS_FONT_POINTS + 1] = {};
    if (points < 1 || points > STATUS_FONT_POINTS) points = STATUS_FONT_POINTS;
    // The negative height asks for character height, not cell height: 8 points at 96 dots per inch
    // give -11.
    if (fonts[points] == nullptr)
        fonts[points] = CreateFontW(-MulDiv(points, GetDeviceCaps(context, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, FALSE,
                                    FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                    DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif");
    return fonts[points];
}

int32_t text_width(HDC context, const std::string& text) {
    SIZE size{};
    GetTextExtentPoint32A(context, text.data(), int(text.size()), &size);
    return int32_t(size.cx);
}

int32_t ink_width(HDC context, const std::string& text) {
    const int32_t width = text_width(context, text);
    TEXTMETRICW metrics{};
    GetTextMetricsW(context, &metrics);
    const int height = int(metrics.tmHeight);
    if (width <= 0 || height <= 0) return 0;
    // Drawn black on white into a bitmap of its own, then scanned from the right.
    HDC canvas = CreateCompatibleDC(context);
    // Made from the caller's context, because a new memory context holds a monochrome bitmap.
    HBITMAP bitmap = CreateCompatibleBitmap(context, width, height);
    HGDIOBJ old_bitmap = SelectObject(canvas, bitmap);
    HGDIOBJ old_font = SelectObject(canvas, GetCurrentObject(context, OBJ_FONT));
    const RECT all{0, 0, width, height};
    FillRect(canvas, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetTextColor(canvas, RGB(0, 0, 0));
    SetBkMode(canvas, TRANSPARENT);
    TextOutA(canvas, 0, 0, text.data(), int(text.size()));
    int32_t inked = 0;
    // The first column from the right with a non-white pixel ends the scan: column 41 gives 42,
    // and a text of blanks gives 0.
    for (int x = width - 1; x >= 0 && inked == 0; --x)
        for (int y = 0; y < height; ++y)
            if (GetPixel(canvas, x, y) != RGB(255, 255, 255)) {
                inked = x + 1;
                break;
            }
    // The old objects go back first, since a bitmap should not be deleted while selected.
    SelectObject(canvas, old_font);
    SelectObject(canvas, old_bitmap);
    DeleteObject(bitmap);
    DeleteDC(canvas);
    return inked;
}

int32_t status_text_width(const std::string& text) {
    HDC context = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(context, status_font(context));
    const int32_t width = text_width(context, text);
    SelectObject(context, old);
    DeleteDC(context);
    return width;
}
