# Independent reference for the Whisper tokenizer tests: byte-level BPE straight from the published
# byte-sequence ranks (multilingual.tiktoken), with a hand-written word splitter. Reads texts as a JSON
# list on stdin and prints the id lists as JSON.
import base64
import json
import re
import sys
import unicodedata

data_dir = sys.argv[1]
ranks = {}
with open(data_dir + "/multilingual.tiktoken", "rb") as f:
    for line in f:
        token, rank = line.split()
        ranks[base64.b64decode(token)] = int(rank)
with open(data_dir + "/tokenizer.json", encoding="utf-8") as f:
    added = {t["content"]: t["id"] for t in json.load(f)["added_tokens"]}


def is_letter(c):
    return unicodedata.category(c)[0] == "L"


def is_number(c):
    return unicodedata.category(c)[0] == "N"


def is_space(c):
    return c.isspace()


def is_other(c):
    return not (is_space(c) or is_letter(c) or is_number(c))


def words(s):
    out, i, n = [], 0, len(s)
    while i < n:
        for c in ("'s", "'t", "'re", "'ve", "'m", "'ll", "'d"):
            if s.startswith(c, i):
                out.append(c)
                i += len(c)
                break
        else:
            done = False
            for cls in (is_letter, is_number, is_other):
                j = i + 1 if s[i] == " " and i + 1 < n and cls(s[i + 1]) else i
                if cls(s[j]):
                    k = j
                    while k < n and cls(s[k]):
                        k += 1
                    out.append(s[i:k])
                    i = k
                    done = True
                    break
            if done:
                continue
            k = i
            while k < n and is_space(s[k]):
                k += 1
            # \s+(?!\S) leaves the last space for the next word, unless the run ends the text.
            end = k if k == n or k - i == 1 else k - 1
            out.append(s[i:end])
            i = end
    return out


def bpe(piece):
    parts = [bytes([b]) for b in piece]
    while len(parts) > 1:
        best = None
        for k in range(len(parts) - 1):
            r = ranks.get(parts[k] + parts[k + 1])
            if r is not None and (best is None or r < best[0]):
                best = (r, k)
        if best is None:
            break
        k = best[1]
        parts = parts[:k] + [parts[k] + parts[k + 1]] + parts[k + 2 :]
    return [ranks[p] for p in parts]


specials = re.compile("(" + "|".join(re.escape(t) for t in sorted(added, key=len, reverse=True)) + ")")
results = []
for text in json.load(sys.stdin):
    ids = []
    for section in specials.split(text):
        if section in added:
            ids.append(added[section])
        elif section:
            for w in words(section):
                ids.extend(bpe(w.encode("utf-8")))
    results.append(ids)
print(json.dumps(results))
