#pragma once

// The database servers that scripts/dbservices.sh starts for the tests.
namespace trel::test::db {

inline constexpr const char* Host = "127.0.0.1";
inline constexpr int PostgresPort = 5432;
inline constexpr int MariaDbPort = 3306;
inline constexpr const char* User = "treltest";
inline constexpr const char* Password = "trelpass";

} // namespace trel::test::db
