"""How much the figures move: between the rounds of one run (every same-round ratio the tables
took), and between two reports (every figure of their tables)."""
import re
import statistics

HEADING = "### How much the figures move"
# Sections whose figures are not measurements of their own.
NOT_COMPARED = ("### Targets not reached", HEADING)
NUMBER = re.compile(r"(\d+(?:\.\d+)?)( us| ms)?")
# A table cell that holds figures: a number, a time, either with a ratio in brackets, or "—".
FIGURE = re.compile(r"^(—|\d+(\.\d+)?( us| ms)?( \((\d+(\.\d+)?|—)\))?)$")


def moved(changes):
    """The median change and the shares above 10% and 25% of `changes` (fractions)."""
    def share(limit):
        return 100 * sum(c > limit for c in changes) / len(changes)

    return 100 * statistics.median(changes), share(0.10), share(0.25)


def between_rounds(run):
    """A line on the spread of the rounds' ratios around the median of their cell, or None."""
    changes, cells = [], 0
    for ratios in run.cells.values():
        if len(ratios) < 2:
            continue
        middle = statistics.median(ratios)
        if middle > 0:
            cells += 1
            changes += [abs(r / middle - 1) for r in ratios]
    if not changes:
        return None
    median, over10, over25 = moved(changes)
    return (f"- Between the rounds of this run: {cells} ratios of the tables above, each the "
            f"median of its rounds; of their {len(changes)} round ratios, {over10:.0f}% lie more "
            f"than 10% from the median of their cell and {over25:.0f}% more than 25% (median "
            f"distance {median:.0f}%).")


def figures_of_row(line, header):
    """(labels, column, n) -> the n-th figure of each cell of a table row: its label cells (a
    name, a size, a file system) name the row, the others hold figures (times in us)."""
    cells = [c.strip() for c in line.strip("|").split("|")]
    labels = tuple(c for c in cells if c and not FIGURE.match(c))
    figures = {}
    for column, cell in zip(header, cells):
        if FIGURE.match(cell) and column != "target":
            for n, (value, unit) in enumerate(NUMBER.findall(cell)):
                figures[(labels, column, n)] = float(value) * (1000 if unit == " ms" else 1)
    return figures


def table_figures(text):
    """(section, block, labels, column, n) -> a figure, for every table of a report outside the
    sections that hold no measurements."""
    figures, section, block, header = {}, "", "", None
    for line in text.split("\n"):
        if line.startswith("### "):
            section, block = line, ""
        elif line.startswith("**") and line.endswith("**"):
            block = line
        if not line.startswith("|") or section.startswith(NOT_COMPARED):
            header = None
        elif header is None:
            header = [c.strip() for c in line.strip("|").split("|")]
        elif not line.startswith("|---"):
            for key, value in figures_of_row(line, header).items():
                figures[(section, block) + key] = value
    return figures


def run_of(text):
    """The date of a report's run, from its first line."""
    first = re.match(r"Run: ([^,]+),", text)
    return first.group(1) if first else "?"


def between_runs(old_text, new_text):
    """A line on how far the figures of `new_text` moved from those of `old_text`, or None."""
    old, new = table_figures(old_text), table_figures(new_text)
    changes = [abs(new[k] / old[k] - 1) for k in old.keys() & new.keys() if old[k] > 0]
    if not changes:
        return None
    median, over10, over25 = moved(changes)
    return (f"- Against the run of {run_of(old_text)}: of the {len(changes)} figures that the "
            f"tables of both hold, the median moved by {median:.0f}%; {over10:.0f}% moved by "
            f"more than 10%, {over25:.0f}% by more than 25%.")


def spread(put, run, lines, against):
    """The section; `lines` is the report so far, `against` the text of an earlier report or
    None."""
    found = [between_rounds(run)]
    if against is not None:
        found.append(between_runs(against, "\n".join(lines)))
    found = [x for x in found if x]
    if not found:
        return
    put(HEADING)
    put("")
    for line in found:
        put(line)
    put("")
