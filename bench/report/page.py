"""The copies of a stored run in a page: the lines between "<!-- from PATH -->" and
"<!-- end -->" are lines of the stored file PATH (the document check holds them to it). A copy
whose first line is a heading of the stored file is that heading's whole section, up to the next
heading of its level or above; any other copy is the whole file. A fence around a copy (```text)
stays around it. Making every copy anew from the files it names is how a page takes a new run."""
import re

FROM = re.compile(r"^<!-- from (\S+) -->$")
END = "<!-- end -->"
FENCE = re.compile(r"^\s*(`{3,}|~{3,})")
HEADING = re.compile(r"^(#+) ")


def section(stored, first):
    """The lines of `stored` that a copy beginning with `first` holds, or None."""
    heading = HEADING.match(first)
    if not heading:
        return stored
    if first not in stored:
        return None
    start = stored.index(first)
    end = start + 1
    while end < len(stored):
        other = HEADING.match(stored[end])
        if other and len(other.group(1)) <= len(heading.group(1)):
            break
        end += 1
    return stored[start:end]


def trimmed(lines):
    while lines and not lines[0].strip():
        lines = lines[1:]
    while lines and not lines[-1].strip():
        lines = lines[:-1]
    return lines


def copy_of(name, copied, read):
    """A copy made anew from the stored file `name`: its lines, or a string that says why not."""
    body = trimmed(copied)
    fences = ([body[0]], [body[-1]]) if len(body) >= 2 and FENCE.match(body[0]) and \
        FENCE.match(body[-1]) else ([], [])
    inner = trimmed(body[len(fences[0]):len(body) - len(fences[1])])
    if not inner:
        return "the copy is empty"
    try:
        stored = trimmed([line.rstrip() for line in read(name).split("\n")])
    except OSError as e:
        return f"{name} cannot be read: {e.strerror}"
    lines = section(stored, inner[0])
    if lines is None:
        return f"{name} has no heading {inner[0]!r}"
    return fences[0] + trimmed(lines) + fences[1]


def refresh(text, read):
    """`text` (a page) with every copy made anew by `read(PATH)`, the text of a stored file:
    (the new text, the number of copies, what could not be made anew)."""
    out, problems, copies, region = [], [], 0, None
    for number, line in enumerate(text.split("\n"), 1):
        if region is None:
            out.append(line)
            found = FROM.match(line.strip())
            if found:
                region = (number, found.group(1), [])
        elif line.strip() == END:
            made = copy_of(region[1], region[2], read)
            if isinstance(made, str):
                problems.append(f"line {region[0]}: {made}; the copy is left as it was")
                made = region[2]
            else:
                copies += 1
            out += made + [line]
            region = None
        else:
            region[2].append(line)
    if region is not None:
        problems.append(f"line {region[0]}: the copy of {region[1]} never ends ({END})")
        out += region[2]
    return "\n".join(out), copies, problems
