; Setup program of the Windows client: a per-user install (no administrator rights) into
; %LOCALAPPDATA%\Programs\Quillmere with Start-menu and desktop shortcuts and an entry in the user's
; list of installed programs. Built by tools/windows/installer.sh, which passes:
;   VERSION       the project version, e.g. 0.1
;   VERSION_QUAD  the same with four numbers, as the version resource wants, e.g. 0.1.0.0
;   STAGE         the folder holding the (stripped) files listed in QM_FILES
;   ICON          the application icon (.ico)
;   OUTFILE       the setup program to write
;   SIGN          tools/windows/sign.sh, which signs the setup program and its uninstaller once written
;
; An earlier install (found by its InstallLocation) is replaced in its folder: its own uninstaller first
; removes what it installed, so no file that this version no longer ships stays behind, and the
; customer's settings (HKCU\Software\quillmere\quillmere: the phone number and the paid order) are kept,
; as the uninstaller always keeps them. While the client runs (its named mutex exists), neither setup nor
; uninstaller changes anything: an interactive one asks the customer to close it, with Retry, and a
; silent one ends with exit code 32 (ERROR_SHARING_VIOLATION, files in use).
Unicode true
; A 64-bit setup for the 64-bit client: it runs where the client runs, and under wine64 alone.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"

!macro QM_REQUIRE name
    !ifndef ${name}
        !error "${name} is not defined; build with tools/windows/installer.sh"
    !endif
!macroend
!insertmacro QM_REQUIRE VERSION
!insertmacro QM_REQUIRE VERSION_QUAD
!insertmacro QM_REQUIRE STAGE
!insertmacro QM_REQUIRE ICON
!insertmacro QM_REQUIRE OUTFILE
!insertmacro QM_REQUIRE SIGN

; Signed after makensis writes them: the uninstaller before it is packed into the setup program.
!finalize 'bash "${SIGN}" "%1"' = 0
!uninstfinalize 'bash "${SIGN}" "%1"' = 0

!define PRODUCT "Quillmere"
!define PUBLISHER "Quillmere developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmere"
; Shown as the shortcuts' comment (the tooltip); the same words as the Linux desktop entry.
!define SHORTCUT_COMMENT "Quillmere 软件激活：扫码付款购买软件，获取激活卡密"
; Held by the running client (app/runningmark_windows.cpp).
!define CLIENT_MUTEX "Local\QuillmereClientRunning"
!define EXIT_CLIENT_RUNNING 32

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Quillmere"
; A second run offers the folder chosen the first time.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\quillmere.exe"
; An upgrade goes into the earlier install's folder; there is nothing to choose.
!define MUI_PAGE_CUSTOMFUNCTION_PRE QmSkipOnUpgrade
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The first language is the fallback; Windows in Chinese gets the Chinese pages.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString QmCloseClient ${LANG_ENGLISH} "Quillmere is running. Please close it, then choose Retry to go on, or Cancel to stop without changing anything."
LangString QmCloseClient ${LANG_SIMPCHINESE} "Quillmere 正在运行。请先关闭它，然后点击“重试”继续；点击“取消”则退出，不做任何更改。"

; The folder of an earlier install, empty when there is none.
Var QmPrevious

; QmClientClosed: returns once no client runs. Asks an interactive customer to close it (Retry asks
; again, Cancel ends); a silent run ends at once. Either way nothing has changed when it ends.
!macro QM_CLIENT_CLOSED un
Function ${un}QmClientClosed
    retry:
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${CLIENT_MUTEX}") p .r0'
    StrCmp $0 0 closed
    System::Call 'kernel32::CloseHandle(p r0)'
    IfSilent stop
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(QmCloseClient)" IDRETRY retry
    stop:
    SetErrorLevel ${EXIT_CLIENT_RUNNING}
    Quit
    closed:
FunctionEnd
!macroend
!insertmacro QM_CLIENT_CLOSED ""
!insertmacro QM_CLIENT_CLOSED "un."

Function .onInit
    Call QmClientClosed
    ; An earlier install whose uninstaller is still there is replaced where it is.
    ReadRegStr $QmPrevious HKCU "${UNINSTALL_KEY}" "InstallLocation"
    StrCmp $QmPrevious "" done
    IfFileExists "$QmPrevious\uninstall.exe" 0 +3
    StrCpy $INSTDIR $QmPrevious
    Goto done
    StrCpy $QmPrevious ""
    done:
FunctionEnd

Function QmSkipOnUpgrade
    StrCmp $QmPrevious "" +2
    Abort
FunctionEnd

Function un.onInit
    Call un.QmClientClosed
FunctionEnd

; Every file the client needs at run time, as tools/windows/installer.sh finds them beside
; build-win/app/quillmere.exe (it refuses to build when the two differ). The same list installs and
; uninstalls, so the uninstaller removes exactly what was installed and nothing the user put there.
; Each entry: the subfolder ("" for the install folder itself, else "\name") and the file.
!macro QM_FILES op
    !insertmacro ${op} "" "quillmere.exe"
    !insertmacro ${op} "" "Qt5Core.dll"
    !insertmacro ${op} "" "Qt5Gui.dll"
    !insertmacro ${op} "" "Qt5Network.dll"
    !insertmacro ${op} "" "Qt5Widgets.dll"
    !insertmacro ${op} "" "libcrypto-3-x64.dll"
    !insertmacro ${op} "" "libgcc_s_seh-1.dll"
    !insertmacro ${op} "" "libssl-3-x64.dll"
    !insertmacro ${op} "" "libstdc++-6.dll"
    !insertmacro ${op} "" "libwinpthread-1.dll"
    !insertmacro ${op} "\platforms" "qwindows.dll"
    !insertmacro ${op} "\imageformats" "qgif.dll"
    !insertmacro ${op} "\imageformats" "qjpeg.dll"
    !insertmacro ${op} "\styles" "qwindowsvistastyle.dll"
!macroend
; The subfolders above, emptied and removed by the uninstaller (RMDir without /r keeps a folder that
; still holds something).
!macro QM_FOLDERS op
    !insertmacro ${op} "\platforms"
    !insertmacro ${op} "\imageformats"
    !insertmacro ${op} "\styles"
!macroend

!macro QM_INSTALL_FILE folder file
    SetOutPath "$INSTDIR${folder}"
    File "${STAGE}${folder}\${file}"
!macroend
!macro QM_REMOVE_FILE folder file
    Delete "$INSTDIR${folder}\${file}"
!macroend
!macro QM_REMOVE_FOLDER folder
    RMDir "$INSTDIR${folder}"
!macroend

Section "Quillmere" SecClient
    SectionIn RO
    SetShellVarContext current
    ; Again: a client may have been started while the pages were shown.
    Call QmClientClosed
    StrCmp $QmPrevious "" install
    ; The earlier version's uninstaller, silent and in place (_?=, so that it is waited for), removes
    ; exactly what that version installed; the settings stay.
    DetailPrint "$QmPrevious\uninstall.exe /S"
    ClearErrors
    ExecWait '"$QmPrevious\uninstall.exe" /S _?=$QmPrevious' $0
    IfErrors 0 +2
    StrCpy $0 2
    StrCmp $0 0 install
    ; It changes nothing when it fails (a client started meanwhile gives 32); its code is ours.
    DetailPrint "the earlier version's uninstaller failed ($0)"
    SetErrorLevel $0
    Quit
    install:
    !insertmacro QM_FILES QM_INSTALL_FILE
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    ; The shortcuts start the client in its own folder, where Qt looks for its plugins.
    CreateShortcut "$SMPROGRAMS\Quillmere.lnk" "$INSTDIR\quillmere.exe" "" \
        "$INSTDIR\quillmere.exe" 0 SW_SHOWNORMAL "" "${SHORTCUT_COMMENT}"
    CreateShortcut "$DESKTOP\Quillmere.lnk" "$INSTDIR\quillmere.exe" "" \
        "$INSTDIR\quillmere.exe" 0 SW_SHOWNORMAL "" "${SHORTCUT_COMMENT}"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillmere.exe,0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The size shown in the list of installed programs, in KiB.
Section "-EstimatedSize"
    SectionGetSize ${SecClient} $0
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
    SetShellVarContext current
    Call un.QmClientClosed
    Delete "$SMPROGRAMS\Quillmere.lnk"
    Delete "$DESKTOP\Quillmere.lnk"
    !insertmacro QM_FILES QM_REMOVE_FILE
    Delete "$INSTDIR\uninstall.exe"
    !insertmacro QM_FOLDERS QM_REMOVE_FOLDER
    RMDir "$INSTDIR"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ; HKCU\Software\quillmere\quillmere stays: a later install shows the customer's paid order again.
SectionEnd
