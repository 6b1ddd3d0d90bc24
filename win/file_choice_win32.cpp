#include "win/file_choice_win32.h"

#include <commdlg.h>

#include "win/play_thread.h"
#include "win/playlist.h"

namespace {

constexpr size_t NAME_BUFFER_BYTES = 16536;

std::vector<std::string> dropped_names(HDROP drop) {
    std::vector<std::string> names;
    const UINT count = DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        std::string name(DragQueryFileA(drop, i, nullptr, 0), '\0');
        DragQueryFileA(drop, i, name.data(), UINT(name.size() + 1));
        names.push_back(name);
    }
    return names;
}

}  // namespace

bool choose_midi_files(std::vector<std::string>& names) {
    std::vector<char> buffer(NAME_BUFFER_BYTES, '\0');
    OPENFILENAMEA dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.lpstrFilter = FILE_FILTERS;
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = buffer.data();
    dialog.nMaxFile = DWORD(buffer.size());
    dialog.Flags = OFN_EXPLORER | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    if (!GetOpenFileNameA(&dialog)) return false;
    names = names_from_open_dialog(buffer.data(), buffer.size());
    return true;
}

void drop_files(HDROP drop) {
    std::vector<std::string> names = dropped_names(drop);
    DragFinish(drop);
    play_dropped_files(std::move(names));
}
