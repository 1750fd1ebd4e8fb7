#pragma once

// How livecheck reacts to one reply of cardhub's reader socket, as a pure function from the
// client's state and the reply's text to the new state and the window's actions, in the order
// the window carries them out. The window does nothing with a reply but carry these out, so the
// whole reaction can be tested and fuzzed without sockets or widgets.

#include <QString>
#include <QVector>

struct LiveState {
    bool running = false;       // a detection was asked for and has not ended
    bool connected = false;     // the reader socket is connected
    bool previewOpened = false; // the preview socket was opened (never cleared)
    bool finished = false;      // the last reply ended the detection: frames are cleared at once

    bool operator==(const LiveState &o) const
    {
        return running == o.running && connected == o.connected
            && previewOpened == o.previewOpened && finished == o.finished;
    }
};

struct ReplyAction {
    enum Kind {
        Status,       // the status bar shows `text` (no time-out)
        Debug,        // a debug line `text`
        Detail,       // `text` appended to the detail box
        Progress,     // the progress bar takes `value`
        Message,      // the message line shows `text` coloured by `value` (0 green, else red)
        ClearPreview, // the preview picture is cleared
        OpenPreview,  // the preview socket is opened
    };
    Kind kind = Debug;
    QString text;
    int value = 0;

    bool operator==(const ReplyAction &o) const
    {
        return kind == o.kind && text == o.text && value == o.value;
    }
};

struct ReplyOutcome {
    LiveState state;
    QVector<ReplyAction> actions;
};

ReplyOutcome handleReply(LiveState state, const QString &reply);

// The one request livecheck sends.
extern const char kLivenessRequest[];

// Texts of the service's replies that end its detection.
extern const char kOpenDeviceFailed[];
extern const char kFaceLibraryInitFailed[];
extern const char kFaceLibraryLoadError[];
