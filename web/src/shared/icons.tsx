import type { ComponentType, SVGProps } from "react";

// Every icon draws in the colour of the text around it, so a tab or button
// recolours its icon through its own state without any icon-specific rules.
export const iconAttributes = {
  width: 18,
  height: 18,
  viewBox: "0 0 24 24",
  fill: "none",
  stroke: "currentColor",
  strokeWidth: 1.6,
  strokeLinecap: "round",
  strokeLinejoin: "round",
  "aria-hidden": true,
  focusable: "false",
} as const satisfies SVGProps<SVGSVGElement>;

export type Icon = ComponentType;

export function GridIcon() {
  return (
    <svg {...iconAttributes}>
      <rect x="3" y="3" width="7.5" height="7.5" rx="1.5" />
      <rect x="13.5" y="3" width="7.5" height="7.5" rx="1.5" />
      <rect x="3" y="13.5" width="7.5" height="7.5" rx="1.5" />
      <rect x="13.5" y="13.5" width="7.5" height="7.5" rx="1.5" />
    </svg>
  );
}

export function DownloadIcon() {
  return (
    <svg {...iconAttributes}>
      <path d="M12 3v11" />
      <path d="m7.5 9.5 4.5 4.5 4.5-4.5" />
      <path d="M4 17.5v1.5a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-1.5" />
    </svg>
  );
}

// Eight teeth with round tips 9 units out, on a body of radius 8.
const cog =
  "M10 4.25L10 3A2 2 0 0 1 14 3L14 4.25A8 8 0 0 1 16.06 5.11L16.95 4.22A2 2 0 0 1 19.78 7.05" +
  "L18.89 7.94A8 8 0 0 1 19.75 10L21 10A2 2 0 0 1 21 14L19.75 14A8 8 0 0 1 18.89 16.06" +
  "L19.78 16.95A2 2 0 0 1 16.95 19.78L16.06 18.89A8 8 0 0 1 14 19.75L14 21A2 2 0 0 1 10 21" +
  "L10 19.75A8 8 0 0 1 7.94 18.89L7.05 19.78A2 2 0 0 1 4.22 16.95L5.11 16.06A8 8 0 0 1 4.25 14" +
  "L3 14A2 2 0 0 1 3 10L4.25 10A8 8 0 0 1 5.11 7.94L4.22 7.05A2 2 0 0 1 7.05 4.22" +
  "L7.94 5.11A8 8 0 0 1 10 4.25Z";

export function GearIcon() {
  return (
    <svg {...iconAttributes}>
      <path d={cog} />
      <circle cx="12" cy="12" r="3.25" />
    </svg>
  );
}

export function PersonIcon() {
  return (
    <svg {...iconAttributes}>
      <circle cx="12" cy="8" r="3.75" />
      <path d="M4.5 20.5a7.5 7.5 0 0 1 15 0" />
    </svg>
  );
}

export function SlidersIcon() {
  return (
    <svg {...iconAttributes}>
      <path d="M4 6h16M4 12h16M4 18h16" />
      <circle cx="9" cy="6" r="2" />
      <circle cx="15" cy="12" r="2" />
      <circle cx="8" cy="18" r="2" />
    </svg>
  );
}

export function FolderIcon() {
  return (
    <svg {...iconAttributes}>
      <path d="M3 7.5A1.5 1.5 0 0 1 4.5 6h4.2a1.5 1.5 0 0 1 1.2.6l1.2 1.6h8.4A1.5 1.5 0 0 1 21 9.7v8.8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z" />
    </svg>
  );
}

export function CloseIcon() {
  return (
    <svg {...iconAttributes}>
      <path d="m6 6 12 12M18 6 6 18" />
    </svg>
  );
}

export function MoreIcon() {
  return (
    <svg {...iconAttributes}>
      <circle cx="5.5" cy="12" r="1.4" fill="currentColor" stroke="none" />
      <circle cx="12" cy="12" r="1.4" fill="currentColor" stroke="none" />
      <circle cx="18.5" cy="12" r="1.4" fill="currentColor" stroke="none" />
    </svg>
  );
}
