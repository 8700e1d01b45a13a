import { useDownloads } from "../../shared/downloads";
import { DownloadIcon, GearIcon, GridIcon, type Icon } from "../../shared/icons";

export type View = "products" | "downloads";

export const sidebarItems: ReadonlyArray<{ view: View; label: string; icon: Icon }> = [
  { view: "products", label: "My Products", icon: GridIcon },
  { view: "downloads", label: "Downloads", icon: DownloadIcon },
];

export interface SidebarProps {
  view: View;
  onView: (view: View) => void;
  onPreferences: () => void;
}

export function Sidebar({ view, onView, onPreferences }: SidebarProps) {
  const { jobs } = useDownloads();
  const unfinished = jobs.filter((job) => !job.finished).length;
  return (
    <aside className="sidebar">
      <p className="wordmark">KAVRO Labs</p>
      <nav className="sidebar-nav" aria-label="Sections">
        {sidebarItems.map(({ view: itemView, label, icon: ItemIcon }) => (
          <button
            key={itemView}
            type="button"
            className="tab"
            aria-current={itemView === view ? "page" : undefined}
            onClick={() => onView(itemView)}
          >
            <ItemIcon />
            <span>{label}</span>
            {itemView === "downloads" && unfinished > 0 ? (
              <span className="badge" data-numeric="">
                {unfinished}
              </span>
            ) : null}
          </button>
        ))}
      </nav>
      <div className="sidebar-foot">
        <button type="button" className="tab" onClick={onPreferences}>
          <GearIcon />
          <span>Preferences</span>
        </button>
      </div>
    </aside>
  );
}
