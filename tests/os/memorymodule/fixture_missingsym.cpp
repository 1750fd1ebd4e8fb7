// Declared, defined nowhere: the image imports it.
extern "C" int nowhere_defined_function(int);

extern "C" int missingsym_value()
{
    return nowhere_defined_function(1);
}
