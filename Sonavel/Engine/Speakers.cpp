#include "Sonavel/Engine/Speakers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Sonavel/Engine/Hallucination.h"
#include "Sonavel/Store/Store.h"

namespace sonavel {

namespace {

bool allFinite(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

std::string lower(const std::string& s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

float Speakers::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    return voiceDistance(a, b);
}

std::set<std::string> Speakers::wordSet(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(Hallucination::fold(text));
    std::set<std::string> words;
    icu::UnicodeString word;
    auto flush = [&] {
        if (word.countChar32() > 2) {
            std::string w;
            word.toUTF8String(w);
            words.insert(std::move(w));
        }
        word.remove();
    };
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        if (u_isalpha(c)) word.append(c);
        else flush();
        i += U16_LENGTH(c);
    }
    flush();
    return words;
}

std::string Speakers::key(const std::string& name, const std::optional<std::string>& email) {
    if (email && !email->empty()) return lower(*email);
    return Hallucination::fold(name);
}

void Speakers::assign(std::vector<Segment>& segments, const Diarization& diarization) {
    struct Turn {
        int cluster;
        double start, end;
    };
    std::vector<Turn> turns;
    for (const auto& t : diarization.segments) {
        if (t.speakerId) turns.push_back({*t.speakerId, double(t.startTime), double(t.endTime)});
    }
    for (auto& s : segments) {
        if (s.channel != Channel::others) continue;
        std::map<int, double> totals;
        for (const auto& t : turns) {
            double ov = std::min(s.end, t.end) - std::max(s.start, t.start);
            if (ov > 0) totals[t.cluster] += ov;
        }
        if (!totals.empty()) {
            // Equal totals: the lower cluster number wins.
            auto best = totals.begin();
            for (auto it = totals.begin(); it != totals.end(); ++it) {
                if (it->second > best->second) best = it;
            }
            s.cluster = best->first;
        } else if (turns.empty()) {
            s.cluster = std::nullopt;
        } else {
            double mid = (s.start + s.end) * 0.5;
            const Turn* nearest = &turns.front();
            double bestDistance = std::fabs((nearest->start + nearest->end) * 0.5 - mid);
            for (const auto& t : turns) {
                double d = std::fabs((t.start + t.end) * 0.5 - mid);
                if (d < bestDistance) {
                    bestDistance = d;
                    nearest = &t;
                }
            }
            s.cluster = nearest->cluster;
        }
    }
}

std::vector<SpeakerLabel> Speakers::label(const std::map<int, std::vector<float>>& clusters, const std::set<int>& used,
                                          const std::vector<Attendee>& attendees, const std::string& ownerEmail) {
    const std::string ownerLower = lower(ownerEmail);
    std::vector<Attendee> invitees;
    for (const auto& a : attendees) {
        if (a.me.value_or(false)) continue;
        if (!ownerEmail.empty() && lower(a.email.value_or("")) == ownerLower) continue;
        invitees.push_back(a);
    }
    std::vector<VoiceProfile> profiles;
    for (auto& p : Store::shared().voices()) {
        if (p.model == model) profiles.push_back(std::move(p));
    }
    std::set<std::string> inviteeKeys;
    for (const auto& a : invitees) inviteeKeys.insert(key(a.name, a.email));

    struct Candidate {
        int cluster;
        const VoiceProfile* profile;
        float distance;
    };
    std::vector<Candidate> candidates;
    for (int c : used) {  // std::set: ascending
        auto e = clusters.find(c);
        if (e == clusters.end()) continue;
        for (const auto& p : profiles) {
            float d = cosineDistance(e->second, p.embedding);
            float limit = (inviteeKeys.empty() || inviteeKeys.count(p.key)) ? 0.45f : 0.315f;
            if (d < limit) candidates.push_back({c, &p, d});
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
    std::map<int, const VoiceProfile*> taken;
    std::set<std::string> usedKeys;
    for (const auto& c : candidates) {
        if (taken.count(c.cluster) || usedKeys.count(c.profile->key)) continue;
        taken[c.cluster] = c.profile;
        usedKeys.insert(c.profile->key);
    }
    std::vector<Attendee> remaining;
    for (const auto& a : invitees) {
        if (!usedKeys.count(key(a.name, a.email))) remaining.push_back(a);
    }
    if (used.empty()) return {};
    std::size_t unknown = 0;
    for (int c : used) unknown += taken.count(c) ? 0 : 1;

    std::vector<SpeakerLabel> labels;
    int i = 0;
    for (int c : used) {
        SpeakerLabel l;
        l.cluster = c;
        l.confirmed = false;
        if (auto e = clusters.find(c); e != clusters.end()) l.embedding = e->second;
        if (auto t = taken.find(c); t != taken.end()) {
            l.name = t->second->name;
            l.email = t->second->email;
            l.source = "voz";
        } else if (unknown == 1 && remaining.size() == 1) {
            l.name = remaining.front().name;
            l.email = remaining.front().email;
            l.source = "agenda";
        } else {
            l.name = "Falante " + std::to_string(i + 1);
            l.source = "desconhecido";
        }
        labels.push_back(std::move(l));
        ++i;
    }
    return labels;
}

std::vector<Segment> Speakers::dropEcho(const std::vector<Segment>& segments) {
    // The call's segments by start, each with the latest end of those before it: the ones near a
    // segment of the microphone are found without going through every call segment for each (a
    // long or pulled transcript has hundreds of thousands). A time that is not a number is near
    // nothing, as the comparisons below make it.
    struct Call {
        const Segment* segment;
        double reach;  // the latest end of this one and those sorted before it
        std::optional<std::set<std::string>> words;
    };
    std::vector<Call> calls;
    for (const auto& s : segments) {
        if (s.channel == Channel::others && !std::isnan(s.start) && !std::isnan(s.end)) calls.push_back({&s, 0, {}});
    }
    std::stable_sort(calls.begin(), calls.end(),
                     [](const Call& a, const Call& b) { return a.segment->start < b.segment->start; });
    for (std::size_t i = 0; i < calls.size(); ++i)
        calls[i].reach = i == 0 ? calls[i].segment->end : std::max(calls[i - 1].reach, calls[i].segment->end);
    std::vector<Segment> kept;
    for (const auto& s : segments) {
        if (s.channel == Channel::others) {
            kept.push_back(s);
            continue;
        }
        auto w = wordSet(s.text);
        if (w.size() <= 2) {
            kept.push_back(s);
            continue;
        }
        bool echo = false;
        // Those starting before this one ends (and 3 s more), latest first, while any of them
        // still ends after it starts (less 3 s).
        const double until = s.end + 3.0, from = s.start - 3.0;
        auto past = std::partition_point(calls.begin(), calls.end(),
                                         [&](const Call& c) { return c.segment->start < until; });
        for (auto it = past; it != calls.begin() && !echo;) {
            --it;
            if (!(it->reach > from)) break;
            const Segment* o = it->segment;
            if (!(o->end > from && o->start < until)) continue;
            if (!it->words) it->words = wordSet(o->text);
            std::size_t common = 0;
            for (const auto& word : w) common += it->words->count(word);
            if (double(common) / double(w.size()) > 0.6) echo = true;
        }
        if (!echo) kept.push_back(s);
    }
    return kept;
}

namespace {

// The profile of key `k` that learning `label` over the stored voice `old` (if any) makes.
VoiceProfile refined(const std::string& k, const SpeakerLabel& label, const std::optional<VoiceProfile>& old) {
    VoiceProfile profile;
    profile.key = k;
    profile.name = label.name;
    profile.email = label.email;
    if (old) {
        // A stored voice of another model (from another version, the knowledge base or the cloud)
        // lies in another space: it is not averaged with this one, and the voice learned here is
        // this model's, or it would never be matched again.
        const bool sameModel = old->model == Speakers::model;
        if (sameModel && old->samples >= 1 && old->embedding.size() == label.embedding->size()) {
            float n = float(old->samples);
            profile.embedding.resize(old->embedding.size());
            for (std::size_t i = 0; i < profile.embedding.size(); ++i) {
                profile.embedding[i] = (old->embedding[i] * n + (*label.embedding)[i]) / (n + 1);
            }
        }
        // A stored voice whose mean overflows (values no model gives, from the knowledge base or the
        // cloud) would never be stored again: the new voice replaces it.
        if (profile.embedding.empty() || !allFinite(profile.embedding)) profile.embedding = *label.embedding;
        // A count from outside may already be the largest there is.
        profile.samples =
            old->samples < std::numeric_limits<std::int64_t>::max() ? old->samples + 1 : old->samples;
    } else {
        profile.embedding = *label.embedding;
        profile.samples = 1;
    }
    profile.model = Speakers::model;
    // Stamped as a meeting's change is, in the cloud's time when the sync knows it: stamps of
    // voices are compared across machines, and one learned under a clock hours ahead would
    // otherwise outrank those learned after it elsewhere.
    profile.updated_at = localISO8601String(Store::shared().changeTime());
    return profile;
}

}  // namespace

std::optional<VoiceProfile> Speakers::learn(const SpeakerLabel& label) {
    // A voice that is not all numbers could be neither stored nor matched: nothing is learned.
    if (!label.embedding || label.embedding->empty() || !allFinite(*label.embedding)) return std::nullopt;
    const std::string k = key(label.name, label.email);
    Store& store = Store::shared();
    // Refined from the voice as stored when it is written: one that lands meanwhile (a pull, the
    // knowledge base's voices) makes the store refuse the write, and the voice is refined from
    // that one instead of being written over. One changed that often is written as it stands.
    for (int attempt = 0;; ++attempt) {
        const std::optional<VoiceProfile> old = store.voice(k);
        VoiceProfile profile = refined(k, label, old);
        if (attempt >= 3) {
            (void)store.saveVoice(profile, true);
            return profile;
        }
        switch (store.saveVoiceOver(profile, old, true)) {
            case Store::SaveOver::stored:
            case Store::SaveOver::failed: return profile;
            case Store::SaveOver::moved: break;
        }
    }
}

}  // namespace sonavel
