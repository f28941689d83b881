; The Windows installer of korvo-cast, built on Linux by ./dev package with
; Debian's nsis:
;   makensis -DVERSION=0.1.0 -DEXE=korvo-cast.exe -DSOURCE=REPO -DOUT=setup.exe korvo-cast.nsi
; It installs for the current user alone (no administrator needed): the
; program, the web player page and the README under
; %LOCALAPPDATA%\Programs\korvo-cast, the program's folder on the user's PATH,
; a Start-menu entry that starts the bridge with its page, and an uninstaller
; (also listed under Settings > Apps). /S installs and uninstalls silently.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include LogicLib.nsh
!include StrFunc.nsh
!include WinMessages.nsh
${StrStr}
${UnStrRep}

!define NAME "korvo-cast"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\korvo-cast"
!define SHORTCUT "$SMPROGRAMS\Korvo Cast Bridge.lnk"

Name "korvo-cast ${VERSION}"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\korvo-cast"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "korvo-cast"
  SetOutPath "$INSTDIR"
  File "/oname=korvo-cast.exe" "${EXE}"
  File "/oname=README.md" "${SOURCE}/README.md"
  SetOutPath "$INSTDIR\web"
  File /r /x "*.md" "${SOURCE}/web/*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "${SHORTCUT}" "$INSTDIR\korvo-cast.exe" "bridge --page" "$INSTDIR\korvo-cast.exe" 0 \
    SW_SHOWNORMAL "" "Lets the Korvo Cast web page list your TVs and play on them"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "korvo-cast"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "korvo-cast"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\korvo-cast.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ; The user's own PATH, not the machine's. A value as long as the longest
  ; text NSIS holds may have been cut short on reading: writing it back would
  ; lose the rest, so it is left alone and the user told.
  IntOp $9 ${NSIS_MAX_STRLEN} - 2
  ReadRegStr $0 HKCU "Environment" "Path"
  StrCpy $1 ";$0;"
  StrLen $2 "$1$INSTDIR"
  ${StrStr} $3 $1 ";$INSTDIR;"
  ${If} $3 != ""
    DetailPrint "$INSTDIR is on PATH already"
  ${ElseIf} $2 >= $9
    DetailPrint "PATH is too long to change here: add $INSTDIR to it by hand"
  ${Else}
    ${If} $0 == ""
      StrCpy $0 "$INSTDIR"
    ${Else}
      StrCpy $0 "$0;$INSTDIR"
    ${EndIf}
    WriteRegExpandStr HKCU "Environment" "Path" "$0"
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  ${EndIf}
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\korvo-cast.exe"
  Delete "$INSTDIR\README.md"
  RMDir /r "$INSTDIR\web"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  IntOp $9 ${NSIS_MAX_STRLEN} - 4
  ReadRegStr $0 HKCU "Environment" "Path"
  StrLen $1 $0
  ${If} $1 < $9
    ; Wrapped in separators, every entry has one on each side.
    ${UnStrRep} $0 ";$0;" ";$INSTDIR;" ";"
    StrCpy $0 $0 "" 1   ; the leading separator
    StrCpy $0 $0 -1     ; the trailing one
    WriteRegExpandStr HKCU "Environment" "Path" "$0"
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  ${Else}
    DetailPrint "PATH is too long to change here: take $INSTDIR out of it by hand"
  ${EndIf}
SectionEnd
