// A stand-in for the face library: a loadable shared object with one of its entry points.
extern "C" __attribute__((visibility("default"))) int HWInitial(void **handle, const char *)
{
    if (handle)
        *handle = nullptr;
    return 0;
}
