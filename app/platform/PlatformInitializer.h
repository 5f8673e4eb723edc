#pragma once

// Lives on the stack of the process entry from the tray icon's creation until the event loop has
// ended. Desktops here need no application-level set-up of their own, so it holds nothing; it
// keeps the start-up order in one place should one ever need it.
class PlatformInitializer
{
public:
    PlatformInitializer() = default;
    ~PlatformInitializer() = default;
    PlatformInitializer(const PlatformInitializer &) = delete;
    PlatformInitializer &operator=(const PlatformInitializer &) = delete;
};
