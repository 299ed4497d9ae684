// Interface identifiers answered by queryAbstraction.
//
// The host names each optional interface by its maker's reverse domain name
// followed by a fixed tail. The prefix is a build setting
// (-DX2_INTERFACE_PREFIX=... from CMake); the neutral default below only has
// to agree between the plug-in and our own test and command-line hosts.
#pragma once

#ifndef X2_INTERFACE_PREFIX
#define X2_INTERFACE_PREFIX "org.example.host"
#endif

#define X2_ID_LOGGER X2_INTERFACE_PREFIX ".TheSkyX.Components.LoggerInterface/1.0"
#define X2_ID_MODAL_SETTINGS_DIALOG X2_INTERFACE_PREFIX ".TheSkyX.ModalSettingsDialogInterface/1.0"
#define X2_ID_GUI_EVENT X2_INTERFACE_PREFIX ".TheSkyX.X2GUIEventInterface/1.0"
#define X2_ID_SERIAL_PORT_PARAMS2 X2_INTERFACE_PREFIX ".TheSkyX.SerialPortParams2Interface/1.0"
