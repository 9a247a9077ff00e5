-- trelnode configuration; the server rewrites this file when it is told new settings.
return {
    serverip = "localhost",
    webport = 10506,
    port = 10505,
    maxfilesize = 128,
    database = {
        type = "sqlite3",
        database = "../data/treldb.sqlite3",
        user = "",
        password = "",
        server = "",
        port = 0,
    },
}
