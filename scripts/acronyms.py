#!/usr/bin/env python3
"""Fails on a name of ours that spells a common acronym in capitals inside a
mixed-case name (JSONBody, ParseURL): the house style writes acronyms as
words (JsonBody, ParseUrl), which clang-tidy's CamelCase does not check.
Comments, literals and the C libraries' names (CURLcode, EVP_PKEY_new) are
skipped."""
import re
import sys

TOKEN = re.compile(
    r'//[^\n]*|/\*.*?\*/'                      # comments
    r'|R"([^(\s]*)\(.*?\)\1"'                  # raw strings
    r'|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\''  # strings, characters
    r'|\b[0-9][0-9A-Za-z_.\']*'                 # numbers (0xDFFF)
    r'|([A-Za-z_][A-Za-z0-9_]*)', re.S)
ACRONYM = re.compile(r'(?<![A-Z])(JSON|URL|HTTPS?|PDF|API|ELF|TLS|RSS|CPU|UID|GID|DNS|TCP|SHA|UTF)(?![a-z])')
FOREIGN = re.compile(r'^_*[A-Z][A-Z0-9]*_|^CURL[a-zA-Z]*$|^LLVMFuzzer')

found = 0
for path in sys.argv[1:]:
    text = open(path, encoding='utf-8').read()
    seen = set()
    for m in TOKEN.finditer(text):
        name = m.group(2)
        if (not name or name in seen or FOREIGN.match(name) or not re.search('[a-z]', name)
                or not ACRONYM.search(name)):
            continue
        seen.add(name)
        line = text.count('\n', 0, m.start()) + 1
        print(f'{path}:{line}: {name}: write acronyms as words (Json, Url, Http, Pdf)')
        found += 1
sys.exit(1 if found else 0)
