#pragma once

class ReaderServer;

// Installs the smart-card and SIM paths of the HTTP API, and the reader commands "readICCID",
// "readPassport", "VerifySIMID" and "verifyNetIdCard", into the local API server.
void installCardPeripherals(ReaderServer *server);
