; The Windows installer of Sonivera: Sonivera95 and the command-line program
; sonivera.exe with the built-in bank, in Program Files\Sonivera; a Start-menu
; entry for Sonivera95, "Open with Sonivera95" for .mid and .midi files, and an
; uninstaller among the installed programs that takes all of it away again
; except the user's settings (Sonivera95.ini in the Windows directory).
; Both run silently with /S.
;
; makensis gets VERSION (the project's, x.y.z), FILE_LIST (the macros
; INSTALL_FILES and REMOVE_FILES over the staged files) and OUTFILE; see
; cmake/windows-packages.cmake.
Unicode true
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "${FILE_LIST}"

!define PRODUCT "Sonivera"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Sonivera"
; The file type that "Open with" offers for MIDI songs.
!define PROGID "Sonivera95.MidiFile"
!define SHORTCUT "$SMPROGRAMS\Sonivera95.lnk"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\Sonivera"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "Installer of ${PRODUCT} ${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "The Sonivera developers"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) the Sonivera developers"

!define MUI_UNCONFIRMPAGE_TEXT_TOP "Sonivera will be removed from your computer. Your settings \
(Sonivera95.ini in the Windows directory) are kept, so that a later installation starts with them."
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Sonivera"
  SetShellVarContext all
  ; The shortcut's working directory is the output path: the install
  ; directory, where Sonivera95 finds its sonivera.cfg.
  SetOutPath "$INSTDIR"
  !insertmacro INSTALL_FILES
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortCut "${SHORTCUT}" "$INSTDIR\Sonivera95.exe" "" "$INSTDIR\Sonivera95.exe" 0 \
    SW_SHOWNORMAL "" "MIDI player and MIDI-to-WAVE converter"

  WriteRegStr HKCR "${PROGID}" "" "MIDI song"
  WriteRegStr HKCR "${PROGID}\DefaultIcon" "" "$INSTDIR\Sonivera95.exe,0"
  WriteRegStr HKCR "${PROGID}\shell\open" "" "Open with Sonivera95"
  ; Sonivera95 takes blanks and commas between file names.
  WriteRegStr HKCR "${PROGID}\shell\open\command" "" '"$INSTDIR\Sonivera95.exe" %1'
  WriteRegStr HKCR ".mid\OpenWithProgids" "${PROGID}" ""
  WriteRegStr HKCR ".midi\OpenWithProgids" "${PROGID}" ""

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Sonivera developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Sonivera95.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  ; The size the list of installed programs shows, in KiB.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "${SHORTCUT}"

  DeleteRegValue HKCR ".mid\OpenWithProgids" "${PROGID}"
  DeleteRegValue HKCR ".midi\OpenWithProgids" "${PROGID}"
  ; Only what is left empty: the file types may hold other programs' entries.
  DeleteRegKey /ifempty HKCR ".mid\OpenWithProgids"
  DeleteRegKey /ifempty HKCR ".mid"
  DeleteRegKey /ifempty HKCR ".midi\OpenWithProgids"
  DeleteRegKey /ifempty HKCR ".midi"
  DeleteRegKey HKCR "${PROGID}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  !insertmacro REMOVE_FILES
  Delete "$INSTDIR\Uninstall.exe"
  ; Left when it holds files of the user's (such as output.wav).
  RMDir "$INSTDIR"
  DetailPrint "Your settings in $WINDIR\Sonivera95.ini are kept."
SectionEnd
