// The first-run tutorial: open the tray with a tap of Alt, clip once, then
// send a follow-up. The page starts it; the native side reports each done
// step as an event, and the page shows what it caught.

// "offer" asks a first-time user whether to take it; until it is taken or
// skipped the input hook is not started at launch.
export type TourPhase = 'off' | 'offer' | 'tray' | 'clip' | 'followup' | 'done';

// Only the event of the current step moves the tour on; a late or repeated
// event from an earlier step changes nothing.
export function tourNext(phase: TourPhase, event: string): TourPhase {
  if (event === 'onboard:offer') return phase === 'off' ? 'offer' : phase;
  if (event === 'onboard:start') return phase === 'off' || phase === 'offer' || phase === 'done' ? 'tray' : phase;
  if (event === 'onboard:tray' && phase === 'tray') return 'clip';
  if (event === 'onboard:clip' && phase === 'clip') return 'followup';
  if (event === 'onboard:followup' && phase === 'followup') return 'done';
  return phase;
}

// The native step name each phase arms ("set_onboarding_step").
export const NATIVE_STEP: Partial<Record<TourPhase, string>> = { tray: 'tray', clip: 'clip', followup: 'followup' };

// How a clip was made, from an event's payload: {"source":"keyboard"},
// {"source":"mouse","button":"button4"}, {"source":"hold"}; anything else is unknown.
export function clipMeans(detail: unknown, clipKey: string, event: string): string | null {
  if (!detail || typeof detail !== 'object') return null;
  const { source, button } = detail as { source?: unknown; button?: unknown };
  if (source === 'hold') return `you held ${clipKey} and picked a note`;
  if (source === 'keyboard') return event === 'onboard:followup' ? 'you pressed the follow-up shortcut' : `you pressed ${clipKey}`;
  if (source === 'mouse') {
    const n = typeof button === 'string' ? /^button(\d+)$/.exec(button)?.[1] : undefined;
    return n ? `you pressed mouse button ${n}` : 'you pressed your mouse button';
  }
  return null;
}

// What the tutorial caught, for the step after it ("what happened").
export function caughtText(event: string, detail: unknown, clipKey: string): string {
  const means = clipMeans(detail, clipKey, event);
  const how = means ? `Caught: ${means}.` : 'Caught.';
  if (event === 'onboard:followup') {
    const where = (detail as { source?: unknown } | null)?.source === 'hold' ? 'the note you picked' : "'Followup'";
    return `${how} Outside the tutorial the selection would go to ${where}.`;
  }
  return `${how} Outside the tutorial the selection would go to 'Raw Clips' with the page's link.`;
}

// Outside the tutorial each saved clip sends its event with no payload; the
// first clip and the first follow-up are announced once, later ones quietly.
export const FIRST_KEYS: Record<string, string> = {
  'onboard:clip': 'corvane.first-clip-shown',
  'onboard:followup': 'corvane.first-followup-shown',
};
export function firstNotice(event: string, detail: unknown, seen: (key: string) => boolean): string | null {
  const key = FIRST_KEYS[event];
  if (!key || detail != null || seen(key)) return null;
  return event === 'onboard:clip'
    ? "✓ Your first clip is saved in 'Raw Clips', with where it came from."
    : "✓ Your first follow-up is saved in 'Followup'.";
}

// The permission poll's report ({"accessibility":…,"inputMonitoring":…,
// "notes":…}): the one permission the user can do something about that is
// missing, or null. There is no Notes application on this desktop, so its
// "notes": false is never a reason to ask.
export function missingPermission(detail: unknown): string | null {
  let d = detail;
  if (typeof d === 'string') {
    try {
      d = JSON.parse(d);
    } catch {
      return null;
    }
  }
  if (!d || typeof d !== 'object') return null;
  const p = d as Record<string, unknown>;
  if (p.accessibility === false) return 'accessibility';
  if (p.inputMonitoring === false) return 'inputMonitoring';
  return null;
}

// What a missing permission means here and what to do about it.
export const PERMISSION_WORDS: Record<string, string> = {
  accessibility:
    'The shortcuts and clips from other apps need to watch the keyboard and read the selection, and this session does not allow it. ' +
    'Log in with an X11 (Xorg) session, or turn on assistive technologies in the system’s accessibility settings, then open Corvane again.',
  inputMonitoring:
    'Corvane could not start watching the keyboard, so the tray tap and the clip shortcuts do not work yet. ' +
    'Finish or skip the tutorial, or open Settings → Shortcuts and press “Practise the shortcuts”.',
};
