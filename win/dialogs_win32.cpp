/*
 * Shows the configuration dialogs as modal Windows dialogs and links their controls to the rules
 * that read and apply the settings. open_dialog picks a procedure by id and asks whether the
 * dialog may open; the procedure fills the controls on WM_INITDIALOG and, on OK, collects them
 * into a field structure, hands it to the matching rule and ends the dialog. Text crosses between
 * UTF-8 in the program and UTF-16 in the controls. The file chooser fills the path buffers, and a
 * chosen path becomes a setting only through OK.
 */
#include "win/dialogs_win32.h"

#include <commdlg.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "input/file_names.h"
#include "win/dialog_rules.h"
#include "win/play_thread.h"
#include "win/playlist.h"
#include "win/resource.h"
#include "win/settings_file_win32.h"

namespace {

// A null name gives the handle of the running executable, where the dialog templates are looked
// up.
HINSTANCE program_instance() { return GetModuleHandleA(nullptr); }

// The whole text of a control, however long.
// The whole text of a control, however long, as UTF-8: a file name may hold
// any character.
std::string field_text(HWND dialog, int id) {
    // The buffer has one place more than the length for the ending zero, and the resize then cuts
    // the text to the characters really copied. For "ab" that is 3 places, then 2; an empty field
    // gives an empty string.
    HWND control = GetDlgItem(dialog, id);
    const int length = GetWindowTextLengthW(control);
    std::wstring text(size_t(length) + 1, L'\0');
    text.resize(size_t(GetWindowTextW(control, text.data(), length + 1)));
    return name_of_wide(text);
}

void set_field(HWND dialog, int id, const std::string& text) {
    SetDlgItemTextW(dialog, id, wide_of_name(text).c_str());
}

bool checked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

void set_check(HWND dialog, int id, bool on) { CheckDlgButton(dialog, id, on ? BST_CHECKED : BST_UNCHECKED); }

// DialogBoxParamW runs its own message loop and returns only after the procedure has called
// EndDialog. The main window is the owner even when the dialog is opened from inside another one.
INT_PTR show_modal(int id, DLGPROC procedure) {
    return DialogBoxParamW(program_instance(), MAKEINTRESOURCEW(id), main_window, procedure, 0);
}

// What every dialog does: the close box and Cancel end it without change; OK
// applies (when the dialog has something to apply) and ends it. Returns true
// when the message was one of these.
bool end_on_close_or_cancel(HWND dialog, UINT message, WPARAM wparam) {
    // The Escape key arrives as IDCANCEL too. The procedures call this before anything else, so
    // leaving this way never reaches the code that applies fields.
    if (message == WM_CLOSE || (message == WM_COMMAND && LOWORD(wparam) == IDCANCEL)) {
        EndDialog(dialog, 1);
        return true;
    }
    return false;
}

// Serves both the About and the Licence dialog, which works because it keeps no state between
// messages. TRUE says that a message was handled, FALSE leaves it to the dialog manager; on
// WM_INITDIALOG, TRUE lets Windows set the first focus.
INT_PTR CALLBACK about_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (end_on_close_or_cancel(dialog, message, wparam)) return TRUE;
    if (message == WM_INITDIALOG) return TRUE;
    if (message != WM_COMMAND) return FALSE;
    switch (LOWORD(wparam)) {
    case IDOK:
        EndDialog(dialog, 1);
        return TRUE;
    case IDC_ABOUT_LICENCE:
        show_modal(IDD_LICENCE, about_procedure);
        return TRUE;
    default:
        return FALSE;
    }
}

void fill_general(HWND dialog) {
    const GeneralFields fields = general_dialog_init();
    set_field(dialog, IDC_GENERAL_CONFIG_FILE, fields.config_file);
    set_field(dialog, IDC_GENERAL_VOLUME, fields.volume);
    set_field(dialog, IDC_GENERAL_VERBOSITY, fields.verbosity);
    set_check(dialog, IDC_GENERAL_FREE_INSTRUMENTS, fields.free_instruments);
    set_check(dialog, IDC_GENERAL_SHOW_MESSAGES, fields.show_messages);
}

GeneralFields read_general(HWND dialog) {
    // The order is that of the structure's members: two texts, two flags, then a text. Exchanging
    // two texts would still compile and put the values in the wrong settings.
    return {field_text(dialog, IDC_GENERAL_CONFIG_FILE), field_text(dialog, IDC_GENERAL_VOLUME),
            checked(dialog, IDC_GENERAL_FREE_INSTRUMENTS), checked(dialog, IDC_GENERAL_SHOW_MESSAGES),
            field_text(dialog, IDC_GENERAL_VERBOSITY)};
}

INT_PTR CALLBACK general_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (end_on_close_or_cancel(dialog, message, wparam)) return TRUE;
    if (message == WM_INITDIALOG) {
        fill_general(dialog);
        return TRUE;
    }
    if (message != WM_COMMAND) return FALSE;
    switch (LOWORD(wparam)) {
    case IDOK:
        general_dialog_ok(read_general(dialog), settings_profile());
        EndDialog(dialog, 1);
        return TRUE;
    case IDC_GENERAL_CHOOSE_CONFIG:
        // The choice goes to the buffer and the visible field; the configuration file is read only
        // when OK passes the field on.
        choose_path("Sonivera95 config file path", general_dialog_path, DIALOG_PATH_SIZE);
        set_field(dialog, IDC_GENERAL_CONFIG_FILE, general_dialog_path);
        return TRUE;
    default:
        return FALSE;
    }
}

void fill_output(HWND dialog, const OutputFields& fields) {
    if (!fields.has_file) {
        // The sound device writes no file, so the label, the field and the button are all hidden
        // and the field is not filled.
        for (int id : {IDC_OUTPUT_FILE_LABEL, IDC_OUTPUT_FILE, IDC_OUTPUT_CHOOSE_FILE})
            ShowWindow(GetDlgItem(dialog, id), SW_HIDE);
    } else {
        set_field(dialog, IDC_OUTPUT_FILE, fields.file);
    }
    SetWindowTextW(dialog, wide_of_name(fields.title).c_str());
    set_field(dialog, IDC_OUTPUT_RATE, fields.rate);
    set_field(dialog, IDC_OUTPUT_FRAGMENTS, fields.fragments);
    set_check(dialog, IDC_OUTPUT_ANTIALIASING, fields.antialiasing);
    // CheckRadioButton clears every button whose id lies between the first and the last given and
    // then sets one, so the ids of a pair must be adjacent and in this order.
    CheckRadioButton(dialog, IDC_OUTPUT_MONO, IDC_OUTPUT_STEREO, fields.mono ? IDC_OUTPUT_MONO : IDC_OUTPUT_STEREO);
    CheckRadioButton(dialog, IDC_OUTPUT_16BIT, IDC_OUTPUT_8BIT,
                     fields.sixteen_bit ? IDC_OUTPUT_16BIT : IDC_OUTPUT_8BIT);
}

OutputFields read_output(HWND dialog) {
    // No control gives back has_file or the unparsed title, so the structure starts from the
    // settings. This call also resets output_dialog_path to the mode's present name, which is why
    // a new choice is read from the field and not from that buffer.
    OutputFields fields = output_dialog_init();  // title and has_file
    fields.rate = field_text(dialog, IDC_OUTPUT_RATE);
    fields.fragments = field_text(dialog, IDC_OUTPUT_FRAGMENTS);
    fields.antialiasing = checked(dialog, IDC_OUTPUT_ANTIALIASING);
    fields.mono = checked(dialog, IDC_OUTPUT_MONO);
    fields.sixteen_bit = checked(dialog, IDC_OUTPUT_16BIT);
    fields.file = field_text(dialog, IDC_OUTPUT_FILE);
    return fields;
}

INT_PTR CALLBACK output_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (end_on_close_or_cancel(dialog, message, wparam)) return TRUE;
    if (message == WM_INITDIALOG) {
        fill_output(dialog, output_dialog_init());
        return TRUE;
    }
    if (message != WM_COMMAND) return FALSE;
    switch (LOWORD(wparam)) {
    case IDOK:
        output_dialog_ok(read_output(dialog), settings_profile());
        EndDialog(dialog, 1);
        return TRUE;
    case IDC_OUTPUT_CHOOSE_FILE:
        choose_path("Output file path", output_dialog_path, DIALOG_PATH_SIZE);
        set_field(dialog, IDC_OUTPUT_FILE, output_dialog_path);
        return TRUE;
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK channels_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (end_on_close_or_cancel(dialog, message, wparam)) return TRUE;
    if (message == WM_INITDIALOG) {
        const ChannelFields fields = channels_dialog_init();
        for (int c = 0; c < 16; ++c) {
            // Relies on the ids running on without gaps: channel 9 has boxes 126 for quiet and 110
            // for drum.
            set_check(dialog, IDC_CHANNEL_QUIET_FIRST + c, fields.quiet[c]);
            set_check(dialog, IDC_CHANNEL_DRUM_FIRST + c, fields.drum[c]);
        }
        return TRUE;
    }
    if (message != WM_COMMAND || LOWORD(wparam) != IDOK) return FALSE;
    ChannelFields fields{};
    for (int c = 0; c < 16; ++c) {
        fields.quiet[c] = checked(dialog, IDC_CHANNEL_QUIET_FIRST + c);
        fields.drum[c] = checked(dialog, IDC_CHANNEL_DRUM_FIRST + c);
    }
    // The masks change at once, so cancelling the Midi dialog afterwards does not undo them.
    channels_dialog_ok(fields);
    EndDialog(dialog, 1);
    return TRUE;
}

void fill_midi(HWND dialog) {
    const MidiFields fields = midi_dialog_init();
    set_field(dialog, IDC_MIDI_CONTROL_RATE, fields.control_rate);
    set_field(dialog, IDC_MIDI_VOICES, fields.voices);
    set_field(dialog, IDC_MIDI_REVERB_LEVEL, fields.reverb_level);
    set_field(dialog, IDC_MIDI_REVERB_DELAY, fields.reverb_delay);
    set_check(dialog, IDC_MIDI_FAST_DECAY, fields.fast_decay);
    set_check(dialog, IDC_MIDI_FAST_PANNING, fields.fast_panning);
    set_check(dialog, IDC_MIDI_GS_DRUM_CHECK, fields.gs_drum_check);
}

MidiFields read_midi(HWND dialog) {
    // Filled by position as well: two texts, three flags, two texts, as MidiFields declares them.
    return {field_text(dialog, IDC_MIDI_CONTROL_RATE), field_text(dialog, IDC_MIDI_VOICES),
            checked(dialog, IDC_MIDI_FAST_DECAY),      checked(dialog, IDC_MIDI_FAST_PANNING),
            checked(dialog, IDC_MIDI_GS_DRUM_CHECK),   field_text(dialog, IDC_MIDI_REVERB_LEVEL),
            field_text(dialog, IDC_MIDI_REVERB_DELAY)};
}

INT_PTR CALLBACK midi_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (end_on_close_or_cancel(dialog, message, wparam)) return TRUE;
    if (message == WM_INITDIALOG) {
        fill_midi(dialog);
        return TRUE;
    }
    if (message != WM_COMMAND) return FALSE;
    switch (LOWORD(wparam)) {
    case IDOK:
        midi_dialog_ok(read_midi(dialog), settings_profile());
        EndDialog(dialog, 1);
        return TRUE;
    case IDC_MIDI_CHANNELS:
        // Returns when the channels dialog has closed; until then the Midi controls keep what was
        // typed, not yet applied.
        show_modal(IDD_CHANNELS, channels_procedure);
        return TRUE;
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK special_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (end_on_close_or_cancel(dialog, message, wparam)) return TRUE;
    if (message == WM_INITDIALOG) {
        set_check(dialog, IDC_SPECIAL_TRUST_RATE, special_dialog_init());
        return TRUE;
    }
    if (message != WM_COMMAND || LOWORD(wparam) != IDOK) return FALSE;
    special_dialog_ok(checked(dialog, IDC_SPECIAL_TRUST_RATE), settings_profile());
    EndDialog(dialog, 1);
    return TRUE;
}

// Also lists the dialogs that are opened from inside others; an id it does not know gives null,
// which open_dialog takes as nothing to show.
DLGPROC procedure_of(int32_t id) {
    switch (id) {
    case IDD_ABOUT:
    case IDD_LICENCE:
        return about_procedure;
    case IDD_GENERAL:
        return general_procedure;
    case IDD_OUTPUT:
        return output_procedure;
    case IDD_MIDI:
        return midi_procedure;
    case IDD_CHANNELS:
        return channels_procedure;
    case IDD_SPECIAL:
        return special_procedure;
    default:
        return nullptr;
    }
}

}  // namespace

void open_dialog(int32_t id) {
    const DLGPROC procedure = procedure_of(id);
    // An unknown id, or a configuration dialog while a file plays, is dropped without a message.
    if (!procedure || !dialog_may_open(id, playing.load() != 0)) return;
    show_modal(id, procedure);
}

void choose_path(const char* title, char* buffer, int32_t size) {
    // A negative size would turn into a huge one in the casts below.
    if (size <= 0) return;
    // The dialog writes into its buffer even when it fails (a name too long
    // leaves the size it wanted there), so it works on a copy.
    std::wstring name = wide_of_name(std::string(buffer, strnlen(buffer, size_t(size))));
    // Makes room for size characters, the ending zero included; strnlen above keeps the reading
    // inside the buffer even when it holds no zero.
    name.resize(size_t(size), L'\0');
    // The filter list holds zeros between its parts and a double zero at its end, so it is
    // converted by its full array size; a conversion that stopped at the first zero would lose the
    // rest.
    const std::wstring filters = wide_of_name(std::string(FILE_FILTERS, sizeof FILE_FILTERS));
    // The dialog structure only points to these strings, so they are named variables that live
    // until the call returns.
    const std::wstring wide_title = wide_of_name(title);
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = nullptr;
    dialog.lpstrFilter = filters.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = name.data();
    dialog.nMaxFile = DWORD(name.size());
    dialog.lpstrTitle = wide_title.c_str();
    // The folder must exist but the file need not, so a new output file can be named.
    dialog.Flags = OFN_PATHMUSTEXIST;
    // Cancel and failure both end here, with the caller's buffer untouched.
    if (!GetOpenFileNameW(&dialog)) return;
    // A chosen name that does not fit the buffer whole leaves it as it was.
    const std::string chosen = name_of_wide(name.c_str(), std::wcslen(name.c_str()));
    // The limit counts UTF-8 bytes, not characters: 600 characters of two bytes each pass the
    // dialog but need 1200 bytes, too many for a buffer of 1024. The strict comparison leaves room
    // for the ending zero.
    if (chosen.size() < size_t(size)) copy_cut(chosen, buffer, size);
}
