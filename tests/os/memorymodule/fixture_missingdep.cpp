// Calls into another library, so loading depends on that one.
extern "C" int vanished_value();

extern "C" int missingdep_value()
{
    return vanished_value() + 1;
}
