; The setup program of ha-server for Windows: the ready-to-run folder under Program Files, a
; Start-menu entry for the window, the service (optional), a firewall rule for its port, and an
; uninstaller. makensis -DVERSION=... -DDIST=... -DOUTFILE=... -DICON=... ha-server.nsi
; A silent install (/S) installs everything and leaves the service stopped until a password is
; stored; /S on the uninstaller removes everything but the settings folder.
; A 64-bit setup program, as the programs it installs: Windows on x86-64 runs it natively.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include MUI2.nsh
!include nsDialogs.nsh
!include LogicLib.nsh
!include Sections.nsh

!define PRODUCT "ha-server"
!define SERVICE "ha-server"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define EVENTLOG_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\${PRODUCT}"
!define DEFAULT_PORT "8888"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"

Var Settings          ; the folder of Config.INI and the service's log
Var Config
Var PasswordField
Var AgainField
Var Password

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
Page custom PasswordPage PasswordPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetRegView 64
  SetShellVarContext all
  StrCpy $Settings "$APPDATA\${PRODUCT}"        ; %ProgramData% for all users
  StrCpy $Config "$Settings\Config.INI"
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  StrCpy $Settings "$APPDATA\${PRODUCT}"
  StrCpy $Config "$Settings\Config.INI"
FunctionEnd

; The service's settings folder: Administrators and SYSTEM (the service's account) alone, not
; inherited from %ProgramData%, where every user may read.
Function MakeSettingsFolder
  CreateDirectory "$Settings"
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$Settings" /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F'
  Pop $0
FunctionEnd

Section "ha-server (program and Start-menu entry)" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  File /r "${DIST}\*.*"
  File "/oname=ha-server.ico" "${ICON}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  Call MakeSettingsFolder

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\ha-server.exe" \
    '--config "$Config"' "$INSTDIR\ha-server.ico" 0
  ; The settings folder is the Administrators' alone: the shortcut asks for their rights
  ; (the "run as administrator" bit of the link's flags, 0x2000 at offset 0x14).
  FileOpen $0 "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" a
  FileSeek $0 0x15
  FileReadByte $0 $1
  IntOp $1 $1 | 0x20
  FileSeek $0 0x15
  FileWriteByte $0 $1
  FileClose $0

  ; Events of the service in the Application log; the messages are in ha-serverd.exe.
  WriteRegExpandStr HKLM "${EVENTLOG_KEY}" "EventMessageFile" "$INSTDIR\ha-serverd.exe"
  WriteRegDWORD HKLM "${EVENTLOG_KEY}" "TypesSupported" 7

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ha-server.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Windows service (starts with Windows)" SecService
  nsExec::ExecToLog '"$SYSDIR\sc.exe" stop ${SERVICE}'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\sc.exe" delete ${SERVICE}'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\sc.exe" create ${SERVICE} binPath= "\"$INSTDIR\ha-serverd.exe\" --service --config \"$Config\"" start= auto DisplayName= "${PRODUCT}"'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\sc.exe" description ${SERVICE} "Relays TCP clients to a home-automation controller on a serial port"'
  Pop $0
  ; A crash restarts the service; a settings error (a stop with an exit code of its own) does not.
  nsExec::ExecToLog '"$SYSDIR\sc.exe" failure ${SERVICE} reset= 86400 actions= restart/5000/restart/5000//'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${PRODUCT}" dir=in action=allow protocol=TCP localport=${DEFAULT_PORT} program="$INSTDIR\ha-serverd.exe"'
  Pop $0

  ${If} $Password != ""
    Call StorePassword
  ${EndIf}
  ReadINIStr $0 "$Config" "SERVER" "PWD"
  ${If} $0 != ""
    nsExec::ExecToLog '"$SYSDIR\sc.exe" start ${SERVICE}'
    Pop $0
  ${Else}
    DetailPrint "No password is stored yet: the service starts once one is (see the README)."
  ${EndIf}
SectionEnd

LangString DESC_Program ${LANG_ENGLISH} "The server and its window, with a Start-menu entry."
LangString DESC_Service ${LANG_ENGLISH} "Runs the server as the Windows service ha-server, started with Windows, and opens its TCP port in the Windows Firewall."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} $(DESC_Program)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecService} $(DESC_Service)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; Asks for the server password when the service is installed; a password stored already may
; be kept by leaving both fields empty.
Function PasswordPage
  SectionGetFlags ${SecService} $0
  IntOp $0 $0 & ${SF_SELECTED}
  ${If} $0 == 0
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Server password" "Remote users log in with this password."
  nsDialogs::Create 1018
  Pop $0
  ReadINIStr $1 "$Config" "SERVER" "PWD"
  ${If} $1 != ""
    ${NSD_CreateLabel} 0 0 100% 24u "A password is stored already. Leave both fields empty to keep it."
  ${Else}
    ${NSD_CreateLabel} 0 0 100% 24u "The service starts once a password is set."
  ${EndIf}
  Pop $0
  ${NSD_CreateLabel} 0 30u 30% 12u "&Password:"
  Pop $0
  ${NSD_CreatePassword} 32% 28u 60% 12u ""
  Pop $PasswordField
  ${NSD_CreateLabel} 0 48u 30% 12u "The same &again:"
  Pop $0
  ${NSD_CreatePassword} 32% 46u 60% 12u ""
  Pop $AgainField
  ${NSD_SetFocus} $PasswordField
  nsDialogs::Show
FunctionEnd

Function PasswordPageLeave
  ${NSD_GetText} $PasswordField $0
  ${NSD_GetText} $AgainField $1
  ${If} $0 != $1
    MessageBox MB_ICONEXCLAMATION "The two passwords differ."
    Abort
  ${EndIf}
  StrCpy $Password $0
FunctionEnd

; Stores $Password with ha-serverd --set-password, which reads it from standard input: a file
; in the installer's own temporary folder, as UTF-8, deleted at once.
Function StorePassword
  InitPluginsDir
  StrCpy $0 "$PLUGINSDIR\password"
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w "$Password", i -1, p 0, i 0, p 0, p 0) i .r2'
  System::Alloc $2
  Pop $3
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w "$Password", i -1, p r3, i r2, p 0, p 0)'
  IntOp $2 $2 - 1
  FileOpen $4 "$0" w
  System::Call 'kernel32::WriteFile(p r4, p r3, i r2, *i .r5, p 0)'
  FileClose $4
  System::Free $3
  nsExec::ExecToLog '"$SYSDIR\cmd.exe" /c ""$INSTDIR\ha-serverd.exe" --config "$Config" --set-password < "$0""'
  Pop $1
  Delete "$0"
  StrCpy $Password ""
  ${If} $1 != 0
    MessageBox MB_ICONEXCLAMATION "The password could not be stored (exit $1)."
  ${EndIf}
FunctionEnd

Section "un.ha-server" UnSecProgram
  SectionIn RO
  nsExec::ExecToLog '"$SYSDIR\sc.exe" stop ${SERVICE}'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\sc.exe" delete ${SERVICE}'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${PRODUCT}"'
  Pop $0
  DeleteRegKey HKLM "${EVENTLOG_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  RMDir /r "$INSTDIR"
SectionEnd

Section /o "un.Settings and log (Config.INI with the password)" UnSecSettings
  RMDir /r "$Settings"
SectionEnd
