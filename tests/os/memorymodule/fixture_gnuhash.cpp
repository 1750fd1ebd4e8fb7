// Two exports with different results, so a mixed-up lookup shows.
extern "C" int gnuhash_first()
{
    return 11;
}

extern "C" int gnuhash_second()
{
    return 22;
}
