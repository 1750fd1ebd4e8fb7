// Supplies the function that missingdep_value calls, with a fixed result.
extern "C" int vanished_value()
{
    return 7;
}
