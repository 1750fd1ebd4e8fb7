#pragma once

class ReaderServer;

// Installs the document camera (port 34256 and the frame push of 34257, the HTTP paths
// "/openVideo", "/takePhoto", "/closeVideo"), signature capture (port 32561, "/openSign",
// "/getSign"), face liveness detection ("liveness_detection") and the audio recorder's reader
// commands into the local API server. The feature objects are children of the server.
void installDeskPeripherals(ReaderServer *server);
