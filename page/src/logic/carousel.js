export const FADE_MS = 1500
export const SLIDE_MS = 3000
