-- Start script of the grid server: loads the configuration and starts the web and business
-- services. The stand-in server trelnode does its work in C++ and only checks that this file exists.
local config = dofile("../app/lua/trelconfig.lua")
print("trelnode: web port " .. config.webport .. ", business port " .. config.port)
