#!/usr/bin/env bash
# Fails when product code outside Common/Platform includes an OS header or
# reaches the OS for files, clocks, sleeping, the environment, processes or
# error codes: the rest of the system goes through the platform's interfaces
# (the scheduler for time and sleeping, FileIo.h for files and the steady
# clock, SocketLayer.h for socket errors), so that it never knows which OS it
# runs on. Tests, test helpers, benches and fuzz targets are not checked.
# Usage: scripts/check-os-calls.sh [files...] (default: every tracked source).
set -uo pipefail
cd "$(dirname "$0")/.."

names='open|openat|creat|fopen|freopen|stat|lstat|fstat|access|unlink|unlinkat|mkdir|mkdirat|rmdir|rename'
names+='|opendir|readdir|getcwd|chdir|realpath|readlink|symlink'
names+='|time|gmtime|gmtime_r|localtime|localtime_r|mktime|clock_gettime|gettimeofday|nanosleep|usleep|sleep'
names+='|fork|vfork|execv|execve|execvp|execl|execlp|system|popen|waitpid|getpid|kill|setrlimit|getrlimit|prctl'
names+='|getenv|secure_getenv|setenv|unsetenv|putenv'
headers='#\s*include\s*<(unistd|fcntl|dirent|spawn|signal|csignal|time|ctime|poll|pthread|netdb)(\.h)?>'
headers+='|#\s*include\s*<(sys|netinet|arpa)/'
headers+='|#\s*include\s*<(cerrno|errno\.h|fstream|filesystem)>'
# Names that reach the OS wherever they stand, called or not: the standard
# library's clocks, its sleeping, its file streams and errno.
words='\b(system_clock|steady_clock|high_resolution_clock|utc_clock|file_clock|sleep_for|sleep_until'
words+='|ifstream|ofstream|fstream|filebuf|errno)\b'
# A call: the name, not reached through a member or another namespace than
# std or the global one, followed by '('.
call="(^|[^\w.>:]|[^\w]::|std::)($names)\s*\("
# The same name declared (a type before it) is not a call: "Guard open(m)".
declared="\b(?!return\b|else\b|case\b)[A-Za-z_][\w:<>]*[&*]?\s+($names)\s*\("

if [ $# -gt 0 ]; then files=("$@"); else
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp' |
    grep -v -E '^Common/Platform/|(^|/)(Tests|TestSupport|bench|fuzz)/')
fi
# Lines whose code, with string literals taken out (a log text may name
# errno), still matches.
found=$(grep -n -H -P "$headers|$call|$words" "${files[@]}" /dev/null |
  grep -v -P '^[^:]+:\d+:\s*(//|\*)' |
  PATTERN="$headers|$call|$words" perl -ne '
    my ($code) = /^[^:]+:\d+:(.*)$/ or next;
    $code =~ s/"(?:[^"\\]|\\.)*"//g;
    print if $code =~ /$ENV{PATTERN}/;' |
  grep -v -P "^[^:]+:\d+:(?!.*$headers)(?!.*$words).*$declared" || true)
if [ -n "$found" ]; then
  echo "=== OS calls outside Common/Platform (go through the platform's interfaces):"
  echo "$found"
  exit 1
fi
