#pragma once

// Stand-in for the vendor ID-card library sdtapi (libsdtapi.so): the twelve SDT_ entry points
// with the argument lists the programs call them with, answering from a fixture file. Tests
// and demonstrations only; no program carries it.
//
// The fixture is the file named by the environment variable SDTAPI_SIM_FIXTURE (no variable or
// no file: the defaults below). It is read again at every call; when its content changed, the
// result sequences start over. One `key=value` a line, '#' starts a comment:
//
//   SDT_OpenPort=144,1        results of successive calls of that entry point, in decimal or
//   SDT_GetSAMStatus=1,144    0x hex; the last one repeats. Any of the twelve names.
//                             Defaults: 0x9F for SDT_StartFindIDCard, 0x90 for the others.
//   samid=05.01-20200101-...  SDT_GetSAMIDToStr's text, written with its terminating NUL
//   samid.raw=4142...         instead: these bytes (hex) written as they are, at most 128, so
//                             an id without a terminating NUL can be scripted
//   text=0102...              the text block (hex); text.file=PATH reads it from a file
//   photo=...  photo.file=... the photo block likewise
//   text.length=300           the text length SDT_ReadBaseMsg reports (default: the block's
//   photo.length=2000         size); at most the buffer's size (256, 1024) is ever written
//   throw=SDT_StartFindIDCard that entry point raises a C++ exception instead of answering
//   log=PATH                  every call appends one line to PATH: the entry point's name and
//                             its integer arguments, separated by blanks
//                             ("SDT_GetSAMStatus 1001 0")
//
// Defaults: the id "05.01-20200101-0000000001-0000000002", a 256-byte text block and a
// 1024-byte photo block of fixed patterns.
//
// Built in variants that lack one entry point (SDTSIM_OMIT_<name>), to exercise partial bindings.

#define SDTSIM_FIXTURE_VARIABLE "SDTAPI_SIM_FIXTURE"
