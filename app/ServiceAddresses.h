#pragma once

#include <QString>

// The four addresses of the service, fixed once before any network object exists and the same
// everywhere afterwards.
//
// By default they derive from the build-time domain: https://api.<domain>,
// https://dashboard.<domain> and wss://api.<domain>/me. Two environment variables, read once at
// start-up, point the client at another service instead (the local stand-in, a test's):
//   TALLOWMERE_SERVICE_URL  base address such as https://127.0.0.1:8443; the REST and dashboard
//                           bases are that address, the signalling channel is wss://.../me
//   TALLOWMERE_SERVICE_CA   a PEM file of CA certificates trusted in addition to the system's
class ServiceAddresses
{
public:
    // Reads the environment and installs the extra CA certificates, once; later calls do nothing.
    // Every accessor calls it, so the first use fixes the addresses.
    static void load();

    static QString baseUrl();
    static QString apiUrl();
    static QString dashboardUrl();
    static QString websocketUrl();

private:
    ServiceAddresses() = delete;
};
