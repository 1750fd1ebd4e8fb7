#!/usr/bin/env python3
"""Lists the ThreadSanitizer reports of a scripts/tsan-suite run that reach our code.

A report reaches our code when, in the stack of one of its racing accesses (or of a lock in a
lock-order cycle), the first frame that is neither the standard library (the detector's
interceptors included) nor a system header is one of ours (moc's code for our classes included). Reports whose accesses are Qt's own
(an event Qt posted internally and deleted on delivery, say) are counted apart. Reports are
grouped by kind and those first frames of ours.

    summarize.py REPORT_DIR SOURCE_DIR BUILD_DIR      exit status 1 when a report reaches our code
"""
import collections
import glob
import os
import re
import sys

logs, top, build = sys.argv[1:4]
frame = re.compile(r'^\s+#\d+ (.+?) (\S+?)(?::(\d+))?(?::\d+)? \((\S+?)\+0x')
access = re.compile(r'^  (Previous )?(Atomic )?(read|write|Read|Write) ')
lock = re.compile(r'^  (Cycle in lock order|Mutex \S+ acquired)')
std_functions = re.compile(r'^(operator new|operator delete|malloc|calloc|realloc|free|mem\w+|str\w+|'
                           r'pthread_\w+|__interceptor_\w+|__tsan\w*|std::|__gnu_cxx::|__cxa)')


def our_source(src):
    """The path of one of our sources relative to the source folder, or None. Objects that ccache
    reused from another checkout name that checkout's folders, so a path counts as ours when one
    of its endings is a file of this tree."""
    if src.startswith('/usr/'):
        return None
    parts = src.strip('/').split('/')
    for i in range(len(parts)):
        rel = '/'.join(parts[i:])
        if rel.startswith('build') or not os.path.isfile(os.path.join(top, rel)):
            continue
        return rel
    return None


def first_frame(lines):
    for line in lines:
        f = frame.match(line)
        if not f:
            continue
        function, src, lineno, module = f[1], os.path.normpath(f[2]), f[3], f[4]
        if os.path.basename(module).startswith('libQt5'):
            return None
        if std_functions.match(function) or src.startswith('/usr/'):
            continue
        if '_autogen/' in src:
            # moc's glue for one of our classes (queued slot calls come through it)
            return '%s:%s %s' % (src[src.rindex('/', 0, src.index('_autogen/')) + 1:], lineno, function)
        ours_path = our_source(src)
        if ours_path:
            return '%s:%s %s' % (ours_path, lineno, function)
        return None
    return None


groups = collections.Counter()
examples = {}
foreign = 0
# A process that lost the preload library (a program that cleans its environment before it
# starts another) writes its reports to its standard error, which CTest keeps in its log.
ctest_log = os.path.join(build, 'Testing', 'Temporary', 'LastTest.log')
sources = sorted(glob.glob(os.path.join(logs, 'report*')))
if os.path.exists(ctest_log):
    sources.append(ctest_log)
in_output = 0
for path in sources:
    text = open(path, errors='replace').read()
    if path == ctest_log:
        in_output = text.count('WARNING: ThreadSanitizer:')
    for block in re.split(r'(?m)^==================$', text):
        m = re.search(r'WARNING: ThreadSanitizer: ([^(\n]+)', block)
        if not m:
            continue
        kind = m.group(1).strip()
        stacks, current = [], None
        for line in block.splitlines():
            if access.match(line) or lock.match(line):
                current = []
                stacks.append(current)
            elif not line.startswith('    '):
                current = None
            elif current is not None:
                current.append(line)
        ours = ' | '.join(x for x in (first_frame(s) for s in stacks) if x)
        if not ours:
            foreign += 1
            continue
        groups[(kind, ours)] += 1
        examples.setdefault((kind, ours), path)

print('\nThreadSanitizer reports reaching our code (kind, count, one log; first frame of ours per access):')
for (kind, ours), n in groups.most_common():
    print('  %s x%d (%s)\n    %s' % (kind, n, os.path.relpath(examples[(kind, ours)], build),
                                    ours.replace(' | ', '\n    ')))
if not groups:
    print('  none')
print('Reports whose accesses are not ours (Qt, libraries): %d' % foreign)
if in_output:
    print('Reports found in the tests\' output rather than the report files: %d (counted above)' % in_output)
sys.exit(1 if groups else 0)
