; Setup program of the Windows client: a per-user install (no administrator rights) into
; %LOCALAPPDATA%\Programs\Quillmere with Start-menu and desktop shortcuts and an entry in the user's
; list of installed programs. Built by tools/windows/installer.sh, which passes:
;   VERSION       the project version, e.g. 0.1
;   VERSION_QUAD  the same with four numbers, as the version resource wants, e.g. 0.1.0.0
;   STAGE         the folder holding the (stripped) files listed in QM_FILES
;   ICON          the application icon (.ico)
;   OUTFILE       the setup program to write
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

!define PRODUCT "Quillmere"
!define PUBLISHER "Quillmere developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmere"
; Shown as the shortcuts' comment (the tooltip); the same words as the Linux desktop entry.
!define SHORTCUT_COMMENT "Quillmere 软件激活：扫码付款购买软件，获取激活卡密"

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
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The first language is the fallback; Windows in Chinese gets the Chinese pages.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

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
    Delete "$SMPROGRAMS\Quillmere.lnk"
    Delete "$DESKTOP\Quillmere.lnk"
    !insertmacro QM_FILES QM_REMOVE_FILE
    Delete "$INSTDIR\uninstall.exe"
    !insertmacro QM_FOLDERS QM_REMOVE_FOLDER
    RMDir "$INSTDIR"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
