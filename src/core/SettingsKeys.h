/*
 * Names the sections and keys of the settings file that the records and checks read and write;
 * each section constant is followed by its own keys.
 */
#pragma once

// Section and key names of TrelSetup.ini, spelt as the file has always spelt them.
namespace trel::ini {

// Lookups in TSetupIni compare names ignoring ASCII case, so these spellings need only match the
// file's letters, not their case.
inline constexpr const char* Ini = "Ini";
inline constexpr const char* MainCaption = "MainCaption";
inline constexpr const char* MainLeft = "MainLeft";
inline constexpr const char* Maintray = "Maintray";
inline constexpr const char* ShowAbout = "ShowAbout";

inline constexpr const char* BaseSetup = "BaseSetup";
inline constexpr const char* autorun = "autorun";
inline constexpr const char* autostart = "autostart";

inline constexpr const char* PortSetup = "PortSetup";
inline constexpr const char* webport = "webport";
inline constexpr const char* port = "port";
inline constexpr const char* serverip = "serverip";
inline constexpr const char* autoset = "autoset";
inline constexpr const char* isfirstrun = "isfirstrun";
inline constexpr const char* webworkcount = "webworkcount";

inline constexpr const char* FileSetup = "FileSetup";
// Both spellings find the same line because case is ignored; when the key already exists, a write
// keeps the spelling found in the file.
inline constexpr const char* FileSizeRead = "FileSize"; // the reader's spelling
inline constexpr const char* FileSizeWrite = "filesize"; // the writer's spelling; the same key

inline constexpr const char* DataBack = "DataBack";
inline constexpr const char* BackPath = "BackPath";

inline constexpr const char* Dataset = "Dataset";
inline constexpr const char* DataBaseType = "DataBaseType";
inline constexpr const char* JkPort = "JkPort";
inline constexpr const char* HostName = "HostName";
inline constexpr const char* DataBase = "DataBase";
inline constexpr const char* User_Name = "User_Name";
inline constexpr const char* Password = "Password";
// Written by DatasetRecord::write but not read back by DatasetRecord::read.
inline constexpr const char* DriverNam = "DriverNam";

} // namespace trel::ini
