// Resource and command ids of Sonivera95, shared by the resource script and the
// code. Plain #define lines: the resource compiler reads this file too.
#pragma once

// Menu 1 and its commands.
#define IDR_MAIN_MENU 1
#define IDM_OPEN 101
#define IDM_QUIT 102
#define IDM_CONFIGURE_MIDI 103
#define IDM_CONFIGURE_GENERAL 104
#define IDM_CONFIGURE_OUTPUT 105
#define IDM_NOTHING 106
#define IDM_ABOUT 107
#define IDM_OUTPUT_PLACEHOLDER 108
#define IDM_CONFIGURE_SPECIAL 109
// Items of the Output popup: this id plus the index of the output mode.
#define IDM_OUTPUT_FIRST 150

// Icon and toolbar pictures.
#define IDI_MAIN_ICON 1
#define IDB_TOOLBAR 200
#define TOOLBAR_PICTURES 7

// Main window controls and the toolbar's commands.
#define IDC_VOLUME_TRACKBAR 400
#define IDC_TOOLBAR 500
#define IDT_PREVIOUS 501
#define IDT_BACK 502
#define IDT_PLAY 503
#define IDT_PAUSE 504
#define IDT_STOP 505
#define IDT_FORWARD 506
#define IDT_NEXT 507

// Dialogs.
#define IDD_ABOUT 300
#define IDD_LICENCE 301
#define IDD_GENERAL 302
#define IDD_OUTPUT 303
#define IDD_MIDI 304
#define IDD_CHANNELS 305
#define IDD_SPECIAL 306

// About (300).
#define IDC_ABOUT_LICENCE 101

// General (302).
#define IDC_GENERAL_CONFIG_FILE 101
#define IDC_GENERAL_CHOOSE_CONFIG 102
#define IDC_GENERAL_FREE_INSTRUMENTS 103
#define IDC_GENERAL_VOLUME 104
#define IDC_GENERAL_SHOW_MESSAGES 105
#define IDC_GENERAL_VERBOSITY 106

// Output (303).
#define IDC_OUTPUT_RATE 101
#define IDC_OUTPUT_FRAGMENTS 102
#define IDC_OUTPUT_ANTIALIASING 103
#define IDC_OUTPUT_MONO 104
#define IDC_OUTPUT_STEREO 105
#define IDC_OUTPUT_16BIT 106
#define IDC_OUTPUT_8BIT 107
#define IDC_OUTPUT_FILE 108
#define IDC_OUTPUT_CHOOSE_FILE 109
#define IDC_OUTPUT_FILE_LABEL 110

// Midi (304).
#define IDC_MIDI_CONTROL_RATE 102
#define IDC_MIDI_FAST_DECAY 103
#define IDC_MIDI_FAST_PANNING 104
#define IDC_MIDI_VOICES 105
#define IDC_MIDI_CHANNELS 106
#define IDC_MIDI_GS_DRUM_CHECK 5963
#define IDC_MIDI_REVERB_LEVEL 5964
#define IDC_MIDI_REVERB_DELAY 5965

// Midi channels (305): the boxes of channel c (0..15) are these ids plus c.
#define IDC_CHANNEL_DRUM_FIRST 101
#define IDC_CHANNEL_QUIET_FIRST 117

// Special (306).
#define IDC_SPECIAL_TRUST_RATE 103
