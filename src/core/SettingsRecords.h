#pragma once

#include <cstdint>
#include <string>

namespace trel {

class TSetupIni;

// The server's addresses and limits in section PortSetup (and the upload limit in FileSetup),
// with the defaults every reader uses.
struct PortSetupRecord
{
    int32_t webport = 10506;
    int32_t port = 10505;
    std::string serverip = "localhost";
    bool autoset = true;
    bool isfirstrun = true;
    int32_t webworkcount = 1000;
    int32_t filesize = 128; // FileSetup

    static PortSetupRecord read(const TSetupIni& ini);
    // The values the base settings dialog edits, in the order they are written:
    // webport, port, serverip, autoset, filesize, webworkcount.
    void writeBaseSettings(TSetupIni& ini) const;
    // The first start's record: isfirstrun, then serverip.
    static void writeFirstStart(TSetupIni& ini, bool isfirstrun, const std::string& serverip);
};

// The server's database connection in section Dataset.
struct DatasetRecord
{
    int32_t DataBaseType = 0;
    int32_t JkPort = 3306;
    std::string HostName;
    std::string DataBase; // default given by the reader: the installation's SQLite file
    std::string User_Name;
    std::string Password;

    static DatasetRecord read(const TSetupIni& ini, const std::string& defaultDataBase);
    // Written in the order DataBaseType, HostName, DataBase, User_Name, [JkPort], DriverNam,
    // Password; JkPort only when `withPort`.
    void write(TSetupIni& ini, bool withPort, const std::string& driverName) const;
};

} // namespace trel
