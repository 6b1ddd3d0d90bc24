/*
 * Hands file names to the playlist in two ways, from the Open dialog and from a drop, converting
 * the system's wide text with name_of_wide.
 */
#include "win/file_choice_win32.h"

#include <commdlg.h>

#include "input/file_names.h"
#include "win/play_thread.h"
#include "win/playlist.h"

namespace {

constexpr size_t NAME_BUFFER_UNITS = 16536;

std::vector<std::string> dropped_names(HDROP drop) {
    std::vector<std::string> names;
    // Index 0xFFFFFFFF asks for the number of files instead of a name.
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        std::wstring name(DragQueryFileW(drop, i, nullptr, 0), L'\0');
        // The count passed includes the ending zero, which lands on the string's own terminator.
        DragQueryFileW(drop, i, name.data(), UINT(name.size() + 1));
        names.push_back(name_of_wide(name));
    }
    return names;
}

}  // namespace

bool choose_midi_files(std::vector<std::string>& names) {
    std::vector<wchar_t> buffer(NAME_BUFFER_UNITS, L'\0');
    // The explicit length keeps the zeros between the filters, where a plain C string would stop
    // at the first.
    const std::wstring filters = wide_of_name(std::string(FILE_FILTERS, sizeof FILE_FILTERS));
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.lpstrFilter = filters.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = buffer.data();
    dialog.nMaxFile = DWORD(buffer.size());
    dialog.Flags = OFN_EXPLORER | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    // Cancelling leaves names untouched.
    if (!GetOpenFileNameW(&dialog)) return false;
    // The zero units that part the names stay zero bytes in UTF-8.
    const std::string list = name_of_wide(buffer.data(), buffer.size());
    names = names_from_open_dialog(list.data(), list.size());
    return true;
}

void drop_files(HDROP drop) {
    std::vector<std::string> names = dropped_names(drop);
    // The drop handle is invalid from here on, so the names are copied out first.
    DragFinish(drop);
    play_dropped_files(std::move(names));
}
