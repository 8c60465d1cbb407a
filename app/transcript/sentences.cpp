// Word times and sentence cuts (see sentences.h): the text's words matched to the engine's by a
// longest common subsequence, and the rules where a sentence ends.
#include "app/transcript/sentences.h"

#include <glib.h>

#include <algorithm>

#include "base/utf8.h"

namespace pravik::transcript {

namespace {

bool is_closing_mark(char32_t c) {
  return c == U'"' || c == U'\'' || c == U')' || c == U']' || c == U'\u2019' || c == U'\u201D';
}
bool is_sentence_end(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026';
}
bool is_clause_mark(char32_t c) {
  return c == U':' || c == U';' || c == U',' || c == U'\u2013' || c == U'\u2014';
}

// Whether the word, closing marks taken off its end, ends a sentence.
bool ends_sentence(const std::string& word) {
  std::u32string w = decode_utf8(word);
  while (!w.empty() && is_closing_mark(w.back())) w.pop_back();
  return !w.empty() && is_sentence_end(w.back());
}

bool ends_with_clause_mark(const std::string& word) {
  std::u32string w = decode_utf8(word);
  return !w.empty() && is_clause_mark(w.back());
}

std::uint64_t gap(std::uint64_t later, std::uint64_t earlier) {
  return later > earlier ? later - earlier : 0;
}

}  // namespace

std::string normalise_word(const std::string& text) {
  std::string kept;
  for (char32_t c : decode_utf8(text))
    if (c != U'\uFFFD' && g_unichar_isalnum(gunichar(c))) append_utf8(kept, c);
  if (kept.empty()) return kept;
  gchar* lower = g_utf8_strdown(kept.data(), gssize(kept.size()));
  std::string out = lower ? lower : kept;
  g_free(lower);
  return out;
}

std::vector<AlignedWord> align_words(const std::vector<std::string>& text_words,
                                     const std::vector<TimedWord>& timed) {
  const std::size_t N = text_words.size(), M = timed.size();
  std::vector<std::string> a(N), b(M);
  for (std::size_t i = 0; i < N; ++i) a[i] = normalise_word(text_words[i]);
  for (std::size_t j = 0; j < M; ++j) b[j] = normalise_word(timed[j].text);
  auto same = [&](std::size_t i, std::size_t j) { return !a[i].empty() && a[i] == b[j]; };

  // Longest common subsequence, filled from the end; row N and column M stay 0.
  const std::size_t W = M + 1;
  std::vector<std::uint32_t> L((N + 1) * W, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return L[i * W + j]; };
  for (std::size_t i = N; i-- > 0;)
    for (std::size_t j = M; j-- > 0;)
      at(i, j) = same(i, j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));

  std::vector<std::pair<std::size_t, std::size_t>> matches;
  for (std::size_t i = 0, j = 0; i < N && j < M;) {
    if (same(i, j)) {
      matches.emplace_back(i, j);
      ++i, ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      ++j;
    } else {
      ++i;
    }
  }
  // A text that mostly differs from the engine's words (a translation) gets spread times only.
  if (2 * matches.size() < N) matches.clear();

  std::vector<AlignedWord> out(N);
  std::optional<std::pair<std::size_t, std::size_t>> previous;
  for (std::size_t step = 0; step <= matches.size(); ++step) {
    const bool final_step = step == matches.size();
    const std::size_t mi = final_step ? N : matches[step].first;
    const std::size_t mj = final_step ? M : matches[step].second;
    const std::size_t first_i = previous ? previous->first + 1 : 0;
    const std::size_t g = previous ? previous->second + 1 : 0;
    const std::size_t D = mi - first_i, D2 = mj - g;
    if (D >= 1 && D2 >= 1) {
      for (std::size_t t = 0; t < D; ++t) {
        std::size_t lo = g + t * D2 / D;
        // max(lo, top - 1) without going below zero when top is 0.
        const std::size_t top = g + (t + 1) * D2 / D;
        const std::size_t hi = top > lo + 1 ? top - 1 : lo;
        out[first_i + t] = {timed[lo].start, timed[hi].start, timed[hi].end};
      }
    } else if (D >= 1) {
      std::uint64_t t = previous ? timed[previous->second].start : (!final_step ? timed[mj].start : 0);
      for (std::size_t k = first_i; k < mi; ++k) out[k] = {t, t, std::nullopt};
    }
    if (!final_step) {
      out[mi] = {timed[mj].start, timed[mj].start, timed[mj].end};
      previous = matches[step];
    }
  }
  for (std::size_t i = 1; i < N; ++i) out[i].start = std::max(out[i].start, out[i - 1].start);
  for (auto& w : out) {
    w.last = std::max(w.last, w.start);
    if (w.end && *w.end < w.start) w.end.reset();
  }
  return out;
}

std::vector<Sentence> cut_sentences(const std::vector<std::string>& W, const std::vector<AlignedWord>& A,
                                    const std::vector<std::uint64_t>& marks) {
  const std::size_t N = std::min(W.size(), A.size());
  if (N == 0) return {};
  std::vector<bool> F(N, false);
  for (std::size_t i = 1; i < N; ++i)
    F[i] = ends_sentence(W[i - 1]) || gap(A[i].start, A[i - 1].last) >= 1000;
  for (std::uint64_t m : marks) {
    std::size_t k = 0;
    while (k < N && A[k].start < m) ++k;
    if (k == 0 || k >= N || F[k]) continue;
    std::size_t p = 0, q = N;
    for (std::size_t x = k; x-- > 1;)
      if (F[x]) {
        p = x;
        break;
      }
    for (std::size_t x = k + 1; x < N; ++x)
      if (F[x]) {
        q = x;
        break;
      }
    // Never leave a one-word sentence on either side of the mark.
    if (k - p >= 2 && q - k >= 2) F[k] = true;
  }

  auto span = [&](std::size_t from, std::size_t to) { return gap(A[to].start, A[from].start); };
  auto clause_split_at = [&](std::size_t q) {
    return q + 1 < N && !F[q + 1] && ends_with_clause_mark(W[q - 1]);
  };

  std::vector<std::size_t> B{0};
  std::size_t s = 0;
  for (std::size_t i = 1; i < N; ++i) {
    if (i <= s) continue;
    if (F[i]) {
      B.push_back(i);
      s = i;
      continue;
    }
    while (span(s, i) >= 3001) {
      std::optional<std::size_t> p;
      // Backward: the latest clause mark at least 1.5 s into the sentence.
      for (std::size_t q = i; q >= s + 1; --q) {
        if (span(s, q) >= 1500 && clause_split_at(q)) {
          p = q;
          break;
        }
      }
      bool wait = false;
      if (!p) {
        // Forward: a clause mark a little ahead, within 4 s of the sentence's start.
        for (std::size_t q = i + 1;; ++q) {
          if (q == N || F[q]) {
            wait = true;
            break;
          }
          if (span(s, q) > 4000) break;
          if (clause_split_at(q)) {
            p = q;
            break;
          }
        }
      }
      if (wait) break;
      if (!p) {
        // The biggest pause among the words at least 1.5 s in, the later one on ties.
        std::optional<std::size_t> k;
        for (std::size_t x = s + 1; x < i; ++x)
          if (span(s, x) >= 1500) {
            k = x;
            break;
          }
        if (!k) {
          p = i;
        } else {
          std::size_t best = *k;
          std::uint64_t best_pause = gap(A[*k].start, A[*k - 1].last);
          for (std::size_t c = *k + 1; c <= i; ++c) {
            std::uint64_t pause = gap(A[c].start, A[c - 1].last);
            if (pause >= best_pause) best = c, best_pause = pause;
          }
          p = best;
        }
      }
      B.push_back(*p);
      s = *p;
      if (*p > i) break;
    }
  }
  B.push_back(N);

  std::vector<Sentence> out;
  for (std::size_t j = 0; j + 1 < B.size(); ++j) {
    Sentence sentence{{}, A[B[j]].start};
    for (std::size_t k = B[j]; k < B[j + 1]; ++k) sentence.text += (k == B[j] ? "" : " ") + W[k];
    out.push_back(std::move(sentence));
  }
  return out;
}

}  // namespace pravik::transcript
