#pragma once

// How many of penpad's worker threads this process runs, told by their name (other threads
// come and go with the sanitizers and umockdev).

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>

inline int penpadWorkerThreads()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char name[32] = {};
            if (FILE *f = std::fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r")) {
                n += std::fgets(name, sizeof name, f) && std::strncmp(name, "penpad-worker", 13) == 0;
                std::fclose(f);
            }
        }
        closedir(d);
    }
    return n;
}
