"""What a watcher of a line_printer.py session got: lines lost (numbers missing
after the first whole line seen), lines out of order, and the largest lag of a
line (received minus printed, in seconds)."""
import re

LINE = re.compile(r"#(\d+):(\d+):x")


class LineTally:
    def __init__(self):
        self.last = None      # the last line number seen
        self.last_stamp = None  # when that line was printed (wall clock, s)
        self.lost = 0
        self.disorder = 0
        self.most_lag = 0.0
        self.tail = ""

    def take(self, data, now):
        text = self.tail + data
        cut = text.rfind("\n")
        if cut < 0:
            self.tail = text
            return
        self.tail = text[cut + 1:]
        found = LINE.findall(text, 0, cut)
        if not found:
            return
        first, last = int(found[0][0]), int(found[-1][0])
        expected = first if self.last is None else self.last + 1
        if first == expected and last - first + 1 == len(found):
            self.last = last
        else:  # a gap or a line out of order: line by line
            for number, _ in found:
                number = int(number)
                if self.last is not None and number <= self.last:
                    self.disorder += 1
                    continue
                if self.last is not None:
                    self.lost += number - self.last - 1
                self.last = number
        self.last_stamp = int(found[-1][1]) / 1e6
        self.most_lag = max(self.most_lag, now - self.last_stamp)
