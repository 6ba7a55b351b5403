export const FADE_MS = 1500
export const SLIDE_MS = 3000
// Two captions never show at once: the leaving one is gone before the coming one starts to
// appear, and that one is in full before the pictures' fade ends.
export const CAPTION_OUT_MS = 400
export const CAPTION_IN_DELAY_MS = 600
