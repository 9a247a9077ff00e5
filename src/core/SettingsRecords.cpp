/*
 * Reads and writes the PortSetup, FileSetup and Dataset records through TSetupIni. Each field is a
 * separate call, so a read re-reads the file per key and a write updates it once per key. A write
 * that throws leaves the keys before it written and those after it unwritten.
 */
#include "core/SettingsRecords.h"

#include "core/SettingsKeys.h"
#include "core/TSetupIni.h"

namespace trel {

PortSetupRecord PortSetupRecord::read(const TSetupIni& ini)
{
    const PortSetupRecord defaults;
    PortSetupRecord r;
    // A key that is absent or not an integer takes the default declared in the struct, e.g.
    // webport 10506.
    r.webport = ini.ReadInteger(ini::PortSetup, ini::webport, defaults.webport);
    r.port = ini.ReadInteger(ini::PortSetup, ini::port, defaults.port);
    r.serverip = ini.ReadString(ini::PortSetup, ini::serverip, defaults.serverip);
    r.autoset = ini.ReadBool(ini::PortSetup, ini::autoset, defaults.autoset);
    r.isfirstrun = ini.ReadBool(ini::PortSetup, ini::isfirstrun, defaults.isfirstrun);
    r.webworkcount = ini.ReadInteger(ini::PortSetup, ini::webworkcount, defaults.webworkcount);
    // The upload limit lives in section FileSetup, not PortSetup.
    r.filesize = ini.ReadInteger(ini::FileSetup, ini::FileSizeRead, defaults.filesize);
    return r;
}

void PortSetupRecord::writeBaseSettings(TSetupIni& ini) const
{
    ini.WriteInteger(ini::PortSetup, ini::webport, webport);
    ini.WriteInteger(ini::PortSetup, ini::port, port);
    ini.WriteString(ini::PortSetup, ini::serverip, serverip);
    ini.WriteBool(ini::PortSetup, ini::autoset, autoset);
    // Written with the lower-case spelling; an existing "FileSize" line is updated in place and
    // keeps its own spelling.
    ini.WriteInteger(ini::FileSetup, ini::FileSizeWrite, filesize);
    ini.WriteInteger(ini::PortSetup, ini::webworkcount, webworkcount);
}

void PortSetupRecord::writeFirstStart(TSetupIni& ini, bool isfirstrun, const std::string& serverip)
{
    ini.WriteBool(ini::PortSetup, ini::isfirstrun, isfirstrun);
    ini.WriteString(ini::PortSetup, ini::serverip, serverip);
}

DatasetRecord DatasetRecord::read(const TSetupIni& ini, const std::string& defaultDataBase)
{
    const DatasetRecord defaults;
    DatasetRecord r;
    r.DataBaseType = ini.ReadInteger(ini::Dataset, ini::DataBaseType, defaults.DataBaseType);
    r.JkPort = ini.ReadInteger(ini::Dataset, ini::JkPort, defaults.JkPort);
    // HostName, User_Name and Password default to empty; DataBase takes the caller's default.
    r.HostName = ini.ReadString(ini::Dataset, ini::HostName, "");
    r.DataBase = ini.ReadString(ini::Dataset, ini::DataBase, defaultDataBase);
    r.User_Name = ini.ReadString(ini::Dataset, ini::User_Name, "");
    r.Password = ini.ReadString(ini::Dataset, ini::Password, "");
    return r;
}

void DatasetRecord::write(TSetupIni& ini, bool withPort, const std::string& driverName) const
{
    ini.WriteInteger(ini::Dataset, ini::DataBaseType, DataBaseType);
    ini.WriteString(ini::Dataset, ini::HostName, HostName);
    ini.WriteString(ini::Dataset, ini::DataBase, DataBase);
    ini.WriteString(ini::Dataset, ini::User_Name, User_Name);
    // Without withPort, an existing JkPort value is left untouched in the file, not cleared.
    if (withPort) {
        ini.WriteInteger(ini::Dataset, ini::JkPort, JkPort);
    }
    // driverName is stored but is not part of the record, so read never returns it.
    ini.WriteString(ini::Dataset, ini::DriverNam, driverName);
    ini.WriteString(ini::Dataset, ini::Password, Password);
}

} // namespace trel
