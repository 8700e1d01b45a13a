export function HubApp() {
  return <div className="shell plain" />;
}
