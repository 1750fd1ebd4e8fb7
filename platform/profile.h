#pragma once

// The program a shared class runs in. Each program's main chooses it once, before anything
// else; classes that behave differently in cardhub, idstation and devsetup read it.
enum class Profile {
    Service, // cardhub
    Desktop, // idstation
    Setup,   // devsetup
};

Profile profile();

// Sets the profile and the process-wide text conventions (UTF-8 as the local 8-bit code page).
void initProgram(Profile p);
